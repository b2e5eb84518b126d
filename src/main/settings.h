// Settings fixed when the program is built. Nothing else is configurable at run time besides
// HOME and the command arguments.
#pragma once

#include <string>

namespace tellura {

struct Settings {
    std::string default_base_url;  // an HTTPS origin without a path
    std::string extra_ca_pem;      // PEM of one extra trusted CA (development builds), or empty

    // The values this build was configured with.
    static Settings built_in();
};

}  // namespace tellura
