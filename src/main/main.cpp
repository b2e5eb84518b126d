// tellura: the application, with the settings it was built with.
#include "main/application.h"
#include "main/settings.h"

int main() {
    return tellura::run_application(tellura::Settings::built_in());
}
