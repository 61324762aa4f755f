// How the cache turns an exception caught in its work into a result code.
#pragma once

#include <cstdint>

#include "base/result_codes.h"

namespace krel {

// The code of the exception being handled: a thrown integer result code
// is the code itself, anything else is E_UNEXPECTED.
// REQUIRES: called inside a catch block.
inline ResultCode CodeOfCurrentException() {
  try {
    throw;
  } catch (int32_t code) {
    return code;
  } catch (uint32_t code) {
    return static_cast<ResultCode>(code);
  } catch (long code) {
    return static_cast<ResultCode>(code);
  } catch (unsigned long code) {
    return static_cast<ResultCode>(code);
  } catch (...) {
    return kE_UNEXPECTED;
  }
}

}  // namespace krel
