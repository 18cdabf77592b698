#include "core/tool_traits.h"

#include <gtest/gtest.h>
