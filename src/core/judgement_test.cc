#include "core/judgement.h"

#include <gtest/gtest.h>
