#pragma once

// The whole map-pack registration library: the map-pack folders and their scan, the maps.json
// writer, the scenario rows, the registration container and the driver that runs them.

#include "rizu_pack/driver.hpp"
#include "rizu_pack/layout.hpp"
#include "rizu_pack/map_pack.hpp"
#include "rizu_pack/maps.hpp"
#include "rizu_pack/registration_container.hpp"
#include "rizu_pack/scenario.hpp"
