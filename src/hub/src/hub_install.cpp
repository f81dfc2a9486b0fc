#include "talvorn/hub/hub_install.hpp"
