/*
 * Copies the build's compile-time constants into a fresh Settings per call.
 */
#include "main/settings.h"

#include "main/build_settings.h"

namespace tellura {

Settings Settings::built_in() { return {build::default_base_url, build::extra_ca_pem}; }

}  // namespace tellura
