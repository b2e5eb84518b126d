// The customer page (ui/), compiled into the program.
#pragma once

#include <span>

#include "platform/shell.h"

namespace tellura {

// Every file of the page, with paths relative to ui/ ("index.html", "icons/icon.png").
std::span<const platform::PageAsset> page_assets();

}  // namespace tellura
