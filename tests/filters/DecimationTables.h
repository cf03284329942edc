// Builds the decimation tables once per test program with size 11, as the
// server does before it forks.
#ifndef PIXELD_TESTS_FILTERS_DECIMATIONTABLES_H
#define PIXELD_TESTS_FILTERS_DECIMATIONTABLES_H

#include <gtest/gtest.h>

#include "filters/ZrDecimation.h"

class DecimationTablesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { initDecimationTables(11); }
};

static const ::testing::Environment* const decimationTablesEnvironment =
    ::testing::AddGlobalTestEnvironment(new DecimationTablesEnvironment);

#endif
