#include "orchestrator_fixture.hpp"

namespace qel::orchestrator::testing {

std::string test_session() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace qel::orchestrator::testing
