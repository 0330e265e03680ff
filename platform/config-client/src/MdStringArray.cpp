/*
 * Gives the class its out-of-line destructor and its class name text.
 */
#include "config/MdStringArray.h"

namespace zorv::config {

MdStringArray::~MdStringArray() = default;

std::string MdStringArray::getClassName() const { return "MdStringArray"; }

}  // namespace zorv::config
