#include "runtime/local_runtime.hpp"
