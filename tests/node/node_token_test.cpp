// The reference node's token: never on its command line, from a file only its owner can reach or from
// the environment, and then out of reach of the other processes of its user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "node/node_app_fixture.hpp"

namespace nalto {
namespace {

using namespace std::chrono_literals;
using node_app::read_token_file;
using testing::fresh_dir;
using ::testing::HasSubstr;
using testing::make_folder;
using testing::NodeProgram;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class NodeTokenTest : public ::testing::Test {
 protected:
  NodeTokenTest() {
    make_folder(root_ / "datasets" / "empty", R"({"id": "e", "name": "empty", "columns": []})",
                "episode,row\n");
  }
  ~NodeTokenTest() override { fs::remove_all(root_); }

  fs::path token_file(const std::string& text, mode_t mode) const {
    const fs::path file = root_ / "token";
    fs::remove(file);
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }

  const fs::path root_ = fresh_dir();
  const fs::path datasets_ = root_ / "datasets";
};

TEST_F(NodeTokenTest, ATokenOnTheCommandLineIsRefusedWithTheWayThatKeepsItOff) {
  for (const std::vector<std::string>& given :
       {std::vector<std::string>{"--token", "s3cret"}, {"--token=s3cret"}, {"--token"}}) {
    std::vector<std::string> argv{NALTO_COMPUTE_NODE_EXE, "--datasets", datasets_.string(), "--port", "0"};
    argv.insert(argv.end(), given.begin(), given.end());
    const testing::Ran ran = testing::run(argv, 10s);
    EXPECT_EQ(ran.exit, testing::exited(2)) << given[0];
    EXPECT_THAT(ran.err, HasSubstr("--token puts the token on the command line, where every local user can "
                                   "read it; use --token-file FILE (readable by its owner only) or "
                                   "NALTO_COMPUTE_TOKEN"));
    EXPECT_EQ(ran.out, "");
  }
}

TEST_F(NodeTokenTest, ATokenFileIsOneLineOnlyItsOwnerCanReach) {
  const struct {
    std::string text;
    mode_t mode;
    std::string token_or_refusal;
  } cases[] = {
      {"s3cret\n", 0600, "s3cret"},
      {"s3cret\r\n", 0400, "s3cret"},
      {"s3cret", 0644, "other users may read or change it (mode 0644); make it its owner's only: chmod 600"},
      {"s3cret", 0640, "other users may read or change it (mode 0640)"},
      {"s3cret", 0620, "other users may read or change it (mode 0620)"},
      {"s3cret", 0602, "other users may read or change it (mode 0602)"},
      {"\n", 0600, "holds no token"},
      {"s3cret\nmore\n", 0600, "holds control characters or more than one line"},
      {std::string(node_app::MAX_TOKEN_BYTES + 1, 'x'), 0600, "larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    const fs::path file = token_file(c.text, c.mode);
    try {
      EXPECT_EQ(read_token_file(file), c.token_or_refusal);
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("--token-file " + file.string() + ": " + c.token_or_refusal));
    }
  }

  const fs::path fifo = root_ / "fifo", folder = root_ / "folder";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  for (const auto& [file, refusal] : {std::pair{fifo, "Is a FIFO, not a regular file"},
                                      std::pair{folder, "Is a directory, not a regular file"},
                                      std::pair{root_ / "missing", "No such file or directory"}}) {
    try {
      read_token_file(file);
      ADD_FAILURE() << file << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(refusal));
    }
  }
}

TEST_F(NodeTokenTest, TheNodeDemandsTheTokenOfItsFile) {
  const testing::Ran refused = testing::run({NALTO_COMPUTE_NODE_EXE, "--datasets", datasets_.string(),
                                             "--token-file", token_file("t", 0644).string()},
                                            10s);
  EXPECT_EQ(refused.exit, testing::exited(2));
  EXPECT_THAT(refused.err, HasSubstr("(mode 0644)"));

  // The file wins over the environment.
  const NodeProgram node(datasets_, {"--token-file", token_file("from-the-file\n", 0600).string()},
                         {{"NALTO_COMPUTE_TOKEN", "from-the-environment"}});
  EXPECT_EQ(node.request("GET", "/ml/datasets").status, 401);
  EXPECT_EQ(
      node.request("GET", "/ml/datasets", {}, {{"Authorization", "Bearer from-the-environment"}}).status,
      401);
  EXPECT_EQ(node.request("GET", "/ml/datasets", {}, {{"Authorization", "Bearer from-the-file"}}).status, 200);
}

// What another process reads of the node's environment: nothing when it may not (the node is not
// dumpable), else the bytes /proc shows.
std::optional<std::string> environment_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (!in && bytes.empty()) return std::nullopt;
  return bytes;
}

TEST_F(NodeTokenTest, TheTokenOfTheEnvironmentLeavesTheNodesEnvironment) {
  const NodeProgram node(datasets_, {},
                         {{"NALTO_COMPUTE_TOKEN", "env-s3cret-4f7a"}, {"NALTO_TEST_MARK", "still-there"}});
  EXPECT_EQ(node.request("GET", "/ml/datasets").status, 401);
  EXPECT_EQ(node.request("GET", "/ml/datasets", {}, {{"Authorization", "Bearer env-s3cret-4f7a"}}).status,
            200);

  const int pid = node.process().pid();
  const std::optional<std::string> environment = environment_of(pid);
  struct stat owner {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &owner), 0);
  if (::geteuid() != 0) {
    // A process that is not dumpable has its /proc files owned by root, and its user cannot read them.
    EXPECT_EQ(owner.st_uid, 0u);
    EXPECT_FALSE(environment.has_value());
  } else {
    // Root reads every process's environment: what it reads must not hold the token.
    ASSERT_TRUE(environment.has_value());
    EXPECT_THAT(*environment, HasSubstr("NALTO_TEST_MARK=still-there"));
    EXPECT_THAT(*environment, ::testing::Not(HasSubstr("env-s3cret-4f7a")));
  }
}

TEST(NodeSecretTest, TakingTheTokenMakesTheProcessNonDumpableAndClearsItsBytes) {
  // In a copy of this process, whose environment and dumpable flag the test may change.
  const std::unique_ptr<testing::Subprocess> child = testing::Subprocess::fork([] {
    // putenv keeps this very buffer in the environment, as the environment block of a new process is.
    static char entry[] = "NALTO_TEST_SECRET=s3cret";
    if (::putenv(entry) != 0 || ::prctl(PR_GET_DUMPABLE) != 1) return 10;
    const std::optional<std::string> taken = node_app::take_secret_from_environment("NALTO_TEST_SECRET");
    if (taken != "s3cret") return 11;
    if (std::getenv("NALTO_TEST_SECRET") != nullptr) return 12;
    if (std::string_view(entry, sizeof entry - 1) != std::string_view("NALTO_TEST_SECRET=\0\0\0\0\0\0", 24))
      return 13;
    return ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 14;
  });
  EXPECT_EQ(child->finish(Clock::now() + 10s), testing::exited(0));
}

}  // namespace
}  // namespace nalto
