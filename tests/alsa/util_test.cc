#include <gtest/gtest.h>

#include "modules/alsa/alsa-util.h"

TEST(AlsaUtil, Links) { EXPECT_NE(tu_alsa_strerror(-EINVAL), nullptr); }
