// The dispatcher's index of this build's rows (the kernel's and every host feature's) and
// claimed prefixes, as core start builds it, for tests that dispatch on a ServiceState of
// their own.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "core/link/feature.h"
#include "core/service/commands.h"
#include "host/features.h"

namespace korvel::testing {

inline std::shared_ptr<const CommandIndex> host_command_index(const FeatureList& features = host_features()) {
  auto rows = command_rows_of(features);
  auto prefixes = command_prefixes_of(features);
  auto index = CommandIndex::build(rows, prefixes);
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().long_text());
  if (!index) return nullptr;
  return std::make_shared<const CommandIndex>(std::move(*index));
}

}  // namespace korvel::testing
