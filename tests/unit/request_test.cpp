#include "front/request.h"

#include <gtest/gtest.h>

TEST(Placeholder, Builds) {
    SUCCEED();
}
