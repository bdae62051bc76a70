// Every header of this folder includes this one first. The definition comes
// only with the tvn_program_testing target, which tests, benchmarks and the
// lab link and no product target may: a product file that includes test
// support fails to compile, and a product target that links it fails to
// configure.
#pragma once

#ifndef TVN_TEST_SUPPORT
#error "test support is built only into tests, benchmarks and the lab: link tvn_program_testing"
#endif
