#pragma once

// The whole IoStore container library: TOC files, the container reader and its decompressors,
// the perfect-hash chunk index, the packer, container headers, companion paks and the hashes
// these formats use.

#include "ue_iostore/blake3.hpp"
#include "ue_iostore/city.hpp"
#include "ue_iostore/companion_pak.hpp"
#include "ue_iostore/container.hpp"
#include "ue_iostore/container_header.hpp"
#include "ue_iostore/decompress.hpp"
#include "ue_iostore/directory_index.hpp"
#include "ue_iostore/error.hpp"
#include "ue_iostore/oodle.hpp"
#include "ue_iostore/pack.hpp"
#include "ue_iostore/perfect_hash.hpp"
#include "ue_iostore/toc.hpp"
