#include "frame/temp_file.h"
#include "frame/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class TempFileTest : public test::CliTest {};

CLI_TEST_F(TempFileTest, ExclusiveAndUnique) {
  std::set<std::string> names;
  int dirfd = open(dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  for (int i = 0; i < 20; ++i) {
    Result<TempFile> f = createTempFile(dirfd, dir(), ".resolv.conf.kez-");
    ASSERT_TRUE(f.ok()) << f.err.str();
    EXPECT_TRUE(f.value.name.starts_with(".resolv.conf.kez-")) << f.value.name;
    EXPECT_EQ(f.value.name.size(), 17u + 10);
    EXPECT_EQ(f.value.name.find_first_not_of("0123456789", 17), std::string::npos);
    struct stat st;
    ASSERT_EQ(fstat(f.value.fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u & ~umask(022) & 07777);
    EXPECT_EQ(f.value.path, dir() + "/" + f.value.name);
    EXPECT_EQ(faccessat(dirfd, f.value.name.c_str(), F_OK, 0), 0);
    names.insert(f.value.name);
  }
  EXPECT_EQ(names.size(), 20u);
  Result<TempFile> none = createTempFile(dirfd, dir() + "/missing", "missing/x");
  close(dirfd);
  EXPECT_EQ(none.err.code(), ENOENT);
  EXPECT_TRUE(none.err.str().starts_with("open " + dir() + "/missing/missing/x")) << none.err.str();
  unsigned char buf[64] = {};
  ASSERT_TRUE(randomBytes(buf, sizeof buf).ok());
}

}  // namespace
}  // namespace kez
