#pragma once

// The whole zen package library: usmap mappings, the unversioned property codec, zen packages,
// script objects, export editing, data-table rows, Text values and the carried mappings image.

#include "ue_asset/carried_mappings.hpp"
#include "ue_asset/datatable.hpp"
#include "ue_asset/edit.hpp"
#include "ue_asset/package.hpp"
#include "ue_asset/property_type.hpp"
#include "ue_asset/property_value.hpp"
#include "ue_asset/props.hpp"
#include "ue_asset/text_value.hpp"
#include "ue_asset/usmap.hpp"
#include "ue_asset/zen.hpp"
