#pragma once
// Byte order of the binary form of configuration values: big-endian ("high end first"), so a
// value's binary form is the same on every host.

#include <cstddef>

#include "config/ConfigExport.h"

namespace zorv::config {

// Converts `size` bytes at `data`, taken as consecutive elements of `element_size` bytes, between
// the host's byte order and big-endian, in place. The conversion is its own inverse, so writers
// and readers call it alike. A trailing partial element is left as it is.
QEV_CONFIG_VISIBLE void adjustHighEndian(char* data, std::size_t size, std::size_t element_size);

}  // namespace zorv::config
