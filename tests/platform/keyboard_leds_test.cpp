// The keyboards' Caps Lock read from LED folders laid out as the kernel's LED class folder.
#include "platform/linux/keyboard_leds/keyboard_leds.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tellura::platform {
namespace {

namespace fs = std::filesystem;

TEST(LedBrightness, DigitsAndOneFinalNewlineElseNothing) {
    // Any nonzero number counts as lit, so "10" is lit although it ends in 0, while "00\n" is
    // dark. The last text is built with an explicit length because a string made from the bare
    // literal would end before the NUL byte.
    const struct {
        std::string text;
        std::optional<bool> lit;
    } cases[] = {
        {"0", false},          {"0\n", false},       {"00\n", false},
        {"1\n", true},         {"255\n", true},      {"10", true},
        {"", std::nullopt},    {"\n", std::nullopt}, {"1\n\n", std::nullopt},
        {" 1", std::nullopt},  {"1 ", std::nullopt}, {"-1", std::nullopt},
        {"0x1", std::nullopt}, {"on", std::nullopt}, {std::string("1\0", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_led_brightness(c.text), c.lit);
    }
}

// An LED as sysfs shows it: the class folder's entry links to the LED's own folder, which holds
// its brightness.
struct Led {
    std::string name;
    // Chooses what make_led puts at the path "brightness"; every kind but text and missing puts
    // something there that is not a regular file.
    enum class File { text, missing, folder, fifo, link_to_lit } file = File::text;
    // Written only for File::text; the other kinds ignore it.
    std::string brightness;
};

// The folder `leds` must exist beforehand, since creating a link does not create its parent,
// whereas `devices` is made on demand. Names must differ within one folder, because creating a
// link that already exists throws.
void make_led(const fs::path& leds, const fs::path& devices, const Led& led) {
    const fs::path folder = devices / led.name;
    fs::create_directories(folder);
    fs::create_directory_symlink(folder, leds / led.name);
    const fs::path brightness = folder / "brightness";
    switch (led.file) {
    case Led::File::text: testing::write_text(brightness, led.brightness); break;
    case Led::File::missing: break;
    case Led::File::folder: fs::create_directory(brightness); break;
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a reader that opened it plainly would hang the test. A failed ASSERT_EQ returns from this
    // helper only; the calling test carries on.
    case Led::File::fifo: ASSERT_EQ(::mkfifo(brightness.c_str(), 0600), 0); break;
    // The target reads as lit, so a reader that followed this link would report on instead of the
    // unknown the test expects. The link to the LED's own folder, made above, does have to be
    // followed.
    case Led::File::link_to_lit:
        testing::write_text(folder / "lit", "1\n");
        fs::create_symlink(folder / "lit", brightness);
        break;
    }
}

TEST(KeyboardLeds, CapsLockIsOnWhenAnyCapsLockLedIsLit) {
    using File = Led::File;
    // The cases add up to one rule: a readable, lit Caps Lock LED gives on; otherwise a readable
    // dark one gives off; with none readable the answer is unknown. An unreadable LED therefore
    // never hides a readable one. In "too long" the text is 64 zeros, all valid digits, so its
    // length alone makes it unreadable.
    const struct {
        const char* what;
        std::vector<Led> leds;
        LockState expected;
    } cases[] = {
        {"no LEDs", {}, LockState::unknown},
        {"one keyboard, dark", {{"input3::capslock", File::text, "0\n"}}, LockState::off},
        {"one keyboard, lit", {{"input3::capslock", File::text, "1\n"}}, LockState::on},
        {"several keyboards, one lit",
         {{"input3::capslock", File::text, "0\n"},
          {"input7::capslock", File::text, "1\n"},
          {"input9::capslock", File::text, "0\n"}},
         LockState::on},
        {"only Num Lock lit",
         {{"input3::numlock", File::text, "1\n"}, {"input3::capslock", File::text, "0\n"}},
         LockState::off},
        {"Num Lock alone says nothing of Caps Lock",
         {{"input3::numlock", File::text, "1\n"}, {"input3::scrolllock", File::text, "1\n"}},
         LockState::unknown},
        {"another device's LED", {{"phy0-led", File::text, "1\n"}}, LockState::unknown},
        {"garbage", {{"input3::capslock", File::text, "on\n"}}, LockState::unknown},
        {"too long", {{"input3::capslock", File::text, std::string(64, '0')}}, LockState::unknown},
        {"empty", {{"input3::capslock", File::text, ""}}, LockState::unknown},
        {"no brightness file", {{"input3::capslock", File::missing, ""}}, LockState::unknown},
        {"brightness is a folder", {{"input3::capslock", File::folder, ""}}, LockState::unknown},
        {"brightness is a FIFO", {{"input3::capslock", File::fifo, ""}}, LockState::unknown},
        {"brightness is a link", {{"input3::capslock", File::link_to_lit, ""}}, LockState::unknown},
        {"one unreadable, another dark",
         {{"input3::capslock", File::text, "x"}, {"input5::capslock", File::text, "0"}},
         LockState::off},
        {"one unreadable, another lit",
         {{"input3::capslock", File::fifo, ""}, {"input5::capslock", File::text, "1"}},
         LockState::on},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh root, so LEDs of an earlier case cannot leak into the next. The
        // device folders sit beside `leds`, not in it, which leaves only links in the scanned
        // folder.
        const testing::TempDir root;
        const fs::path leds = root.path() / "leds";
        fs::create_directory(leds);
        for (const Led& led : c.leds) make_led(leds, root.path() / "devices", led);
        EXPECT_EQ(KeyboardLeds(leds).caps_lock(), c.expected);
    }
}

TEST(KeyboardLeds, NoLedFolderIsUnknown) {
    const testing::TempDir root;
    EXPECT_EQ(KeyboardLeds(root.path() / "absent").caps_lock(), LockState::unknown);
    // A path that exists but is a regular file must give unknown too, even though its text would
    // parse as lit.
    testing::write_text(root.path() / "file", "1\n");
    EXPECT_EQ(KeyboardLeds(root.path() / "file").caps_lock(), LockState::unknown);
}

// The lock is read anew at each call: the customer may switch it at any time.
TEST(KeyboardLeds, FollowsTheLed) {
    const testing::TempDir root;
    make_led(root.path(), root.path() / "devices", {"input3::capslock", Led::File::text, "0\n"});
    // One object serves all three readings, so a value remembered from construction or from the
    // first call would fail the later checks. The writes go to the device's folder and are seen
    // through the link.
    const KeyboardLeds leds(root.path());
    EXPECT_EQ(leds.caps_lock(), LockState::off);
    testing::write_text(root.path() / "devices/input3::capslock/brightness", "1\n");
    EXPECT_EQ(leds.caps_lock(), LockState::on);
    testing::write_text(root.path() / "devices/input3::capslock/brightness", "0\n");
    EXPECT_EQ(leds.caps_lock(), LockState::off);
}

}  // namespace
}  // namespace tellura::platform
