/*
 * Runs the tests under one Qt application object and stops the PostgreSQL server while that object
 * exists.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "test_postgres.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    vesparo::test::stop_test_postgres();
    return failed;
}
