// Fills libprotobuf messages with random content through reflection, for differential tests.
#pragma once

#include <google/protobuf/message.h>

#include <random>

namespace kes::pdata::difftest {

struct RandomOptions {
  int max_depth = 4;       // nesting of messages
  int max_repeated = 3;    // elements per repeated field
  // Singular message fields are always set (our records write embedded messages always), so
  // that presence matches on both sides.
};

void FillRandom(google::protobuf::Message* m, std::mt19937_64& rng, const RandomOptions& opts, int depth = 0);

}  // namespace kes::pdata::difftest
