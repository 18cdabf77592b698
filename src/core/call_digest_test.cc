#include "core/call_digest.h"

#include <gtest/gtest.h>
