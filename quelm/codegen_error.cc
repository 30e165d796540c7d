/*
 * Exchange errors take their message from the wrapped fabric error's display form, and Invalid
 * errors from their stored text.
 */
#include "quelm/codegen_error.h"

namespace quelm::codegen_error {

std::string Exchange::message() const { return display(error); }
std::string Invalid::message() const { return text; }

}  // namespace quelm::codegen_error
