#include <gtest/gtest.h>
#include "file_support.h"
