// A test's kind is declared where the test is registered, by the macro that
// registers it; CMake reads the macro name and gives the test its ctest
// label, so that one kind runs alone (ctest -L unit):
//   TEST, TEST_F, TEST_P                 unit: in-process, without build/kez;
//   CLI_TEST, CLI_TEST_F, CLI_TEST_P     cli: runs build/kez or another
//                                        program as a process;
//   NAMESPACE_TEST, NAMESPACE_TEST_F,    namespace: makes namespaces, loop
//   NAMESPACE_TEST_P                     devices or network namespaces (needs
//                                        root and kernel features, and skips
//                                        without them).
#pragma once

#include <gtest/gtest.h>

#define CLI_TEST(suite, name) TEST(suite, name)
#define CLI_TEST_F(fixture, name) TEST_F(fixture, name)
#define CLI_TEST_P(fixture, name) TEST_P(fixture, name)
#define NAMESPACE_TEST(suite, name) TEST(suite, name)
#define NAMESPACE_TEST_F(fixture, name) TEST_F(fixture, name)
#define NAMESPACE_TEST_P(fixture, name) TEST_P(fixture, name)
