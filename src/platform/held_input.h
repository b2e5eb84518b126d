// What an input event source holds down for the technician: buttons and keys in press order, so
// that a release, a let-go of everything or the source's end releases exactly those, latest key
// first. Shared by the input backends; used by the one thread that owns the source.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/input.h"

namespace tellura::platform {

// What a held key stands for: a named key, or the character that the key types (its press and
// its release name the same character).
class HeldKeyId {
public:
    static constexpr HeldKeyId named(NamedKey key) {
        return HeldKeyId(true, static_cast<std::uint32_t>(key));
    }
    static constexpr HeldKeyId character(char32_t code_point) {
        return HeldKeyId(false, static_cast<std::uint32_t>(code_point));
    }

    constexpr bool is_named() const { return named_; }
    constexpr bool operator==(const HeldKeyId&) const = default;

private:
    constexpr HeldKeyId(bool named, std::uint32_t value) : named_(named), value_(value) {}

    bool named_;
    std::uint32_t value_;
};

// `Pressed` is what the backend needs to release a key as it pressed it (its keysym, or its
// keycode and a Shift pressed with it).
template <typename Pressed>
class HeldInput {
public:
    struct Key {
        HeldKeyId id;
        Pressed pressed;
    };

    bool holds(PointerButton button) const {
        return std::find(buttons_.begin(), buttons_.end(), button) != buttons_.end();
    }
    // Notes `button` as held; a button held already keeps its place.
    void hold(PointerButton button) {
        if (!holds(button)) buttons_.push_back(button);
    }
    void let_go(PointerButton button) { std::erase(buttons_, button); }
    // The held buttons in press order; afterwards none is held.
    std::vector<PointerButton> let_go_of_buttons() { return std::exchange(buttons_, {}); }

    // How `id` was pressed, or null when it is not held. Valid until the next change.
    const Pressed* find(HeldKeyId id) const {
        const auto it =
            std::find_if(keys_.begin(), keys_.end(), [id](const Key& key) { return key.id == id; });
        return it == keys_.end() ? nullptr : &it->pressed;
    }
    bool holds(HeldKeyId id) const { return find(id) != nullptr; }
    // Notes `id` as held, pressed as `pressed`; false (and no change) when it is held already.
    bool hold(HeldKeyId id, Pressed pressed) {
        if (holds(id)) return false;
        keys_.push_back({id, std::move(pressed)});
        return true;
    }
    // How `id` was pressed, no longer held; none when it was not held.
    std::optional<Pressed> let_go(HeldKeyId id) {
        const auto it =
            std::find_if(keys_.begin(), keys_.end(), [id](const Key& key) { return key.id == id; });
        if (it == keys_.end()) return std::nullopt;
        Pressed pressed = std::move(it->pressed);
        keys_.erase(it);
        return pressed;
    }
    // The key pressed last, no longer held: modifiers come up after the keys pressed under them.
    // None when no key is held.
    std::optional<Key> let_go_of_latest_key() {
        if (keys_.empty()) return std::nullopt;
        Key latest = std::move(keys_.back());
        keys_.pop_back();
        return latest;
    }
    // The held keys in press order.
    std::span<const Key> keys() const { return keys_; }

    bool empty() const { return buttons_.empty() && keys_.empty(); }
    // Forgets everything held, releasing nothing (the caller has released it another way).
    void forget() {
        buttons_.clear();
        keys_.clear();
    }

private:
    std::vector<PointerButton> buttons_;  // press order
    std::vector<Key> keys_;               // press order
};

}  // namespace tellura::platform
