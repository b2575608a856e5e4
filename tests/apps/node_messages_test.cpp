// What the commands that ask the compute node say of it: its address without the credentials a user
// may put in NALTO_COMPUTE_URL, and a user's long value cut to a readable length.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/cli.hpp"
#include "support/fake_runtime.hpp"
#include "support/fixtures.hpp"
#include "support/non_regular_files.hpp"

namespace nalto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

class NodeMessagesTest : public ::testing::Test {
 protected:
  NodeMessagesTest() {
    node.server.Get("/ml/datasets", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          R"({"datasets": [{"id": "ds-1", "name": "room", "cycles": {"count": 2}, "n_rows": 9}]})",
          "application/json");
    });
    node.server.Get(R"(/ml/(datasets|dataset-stats)/.+)",
                    [](const httplib::Request&, httplib::Response& response) {
                      response.status = 404;
                      response.set_content(R"({"detail": "no such dataset"})", "application/json");
                    });
    node.start();
  }

  // The node's address with a user and password in it, as NALTO_COMPUTE_URL may hold it.
  std::string with_credentials() const { return "http://user:secret@" + node.url().substr(7); }
  std::string shown() const { return "http://***@" + node.url().substr(7); }

  std::string all_output() const { return console.out() + console.err(); }

  testing::CapturedConsole console;
  testing::FakeNode node;
};

TEST_F(NodeMessagesTest, CredentialsInTheNodesAddressNeverShow) {
  const ScopedEnv url("NALTO_COMPUTE_URL", with_credentials());
  EXPECT_EQ(cli::run_data_list({}).exit_status, 0) << console.err();
  EXPECT_THAT(console.out(), HasSubstr("Datasets on the compute node at " + shown() + "\n"));

  EXPECT_EQ(cli::run_data_stats({.dataset_ref = "gone"}).exit_status, 1);
  EXPECT_THAT(console.err(), HasSubstr("The compute node at " + shown() + " refused the request (HTTP 404)"));

  testing::Loop loop;
  testing::FakePlatform platform;
  try {
    loop.run(outside::resolve_local_dataset(platform, "org-1", "gone"));
    ADD_FAILURE() << "no failure";
  } catch (const PublishReportError& e) {
    EXPECT_EQ(std::string(e.what()), "The compute node at " + shown() + " has no dataset 'gone'");
  }

  const ScopedEnv nowhere("NALTO_COMPUTE_URL", "http://user:secret@127.0.0.1:9");
  EXPECT_EQ(cli::run_data_list({}).exit_status, 1);
  EXPECT_THAT(console.err(),
              HasSubstr("No compute node answers at NALTO_COMPUTE_URL=http://***@127.0.0.1:9: "));
  EXPECT_THAT(console.err(), HasSubstr("(http://***@127.0.0.1:9/ml/datasets)"));

  EXPECT_THAT(all_output(), Not(HasSubstr("secret")));
  EXPECT_THAT(all_output(), Not(HasSubstr("user:")));
}

TEST_F(NodeMessagesTest, AUsersLongValueIsCutInTheMessagesThatEchoIt) {
  const std::string long_ref(5000, 'x');
  testing::Loop loop;
  testing::FakePlatform platform;
  try {
    loop.run(outside::resolve_local_dataset(platform, "org-1", long_ref));
    ADD_FAILURE() << "no failure";
  } catch (const PublishReportError& e) {
    EXPECT_EQ(std::string(e.what()), "The compute node at " + node.url() + " has no dataset '" +
                                         std::string(200, 'x') + "… (5000 characters)'");
  }

  // 100 kB: too long a request line for the node, whose refusal names the address asked.
  testing::FakeSimRuntime runtime;
  const testing::TempFolder dir;
  const std::string state = (dir / "state.json").string();
  const std::string huge_ref(100000, 'x');
  const char* args[] = {"nalto",
                        "sim",
                        "publish",
                        "--path",
                        "/bin/true",
                        "--bundle-sha256",
                        "0000000000000000000000000000000000000000000000000000000000000000",
                        "--dataset",
                        huge_ref.c_str(),
                        "--platform-state",
                        state.c_str()};
  auto parsed = cli::parse_command_line(static_cast<int>(std::size(args)), args);
  ASSERT_TRUE(std::holds_alternative<cli::Command>(parsed));
  EXPECT_EQ(cli::run(std::get<cli::Command>(parsed), runtime).exit_status, 1);
  EXPECT_LT(console.err().size(), 1000u) << console.err().substr(0, 300);
  EXPECT_THAT(console.err(), HasSubstr("… (100"));
}

}  // namespace
}  // namespace nalto
