#include "frame/temp_file.h"
#include "frame/random.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "tests/cli.h"

namespace kez {
namespace {

class TempFileTest : public test::CliTest {};

TEST_F(TempFileTest, ExclusiveAndUnique) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    Result<UniqueFile> f = createUniqueFile(dir(), ".resolv.conf.kez-");
    ASSERT_TRUE(f.ok()) << f.err.str();
    EXPECT_TRUE(f.value.path.starts_with(dir() + "/.resolv.conf.kez-")) << f.value.path;
    EXPECT_EQ(f.value.path.find_first_not_of("0123456789", dir().size() + 18), std::string::npos);
    struct stat st;
    ASSERT_EQ(fstat(f.value.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u & ~umask(022) & 07777);
    close(f.value.fd);
    names.insert(f.value.path);
  }
  EXPECT_EQ(names.size(), 20u);
  Result<UniqueFile> none = createUniqueFile(dir() + "/missing", "x");
  EXPECT_EQ(none.err.code(), ENOENT);
  EXPECT_TRUE(none.err.str().starts_with("open " + dir() + "/missing/x")) << none.err.str();
  unsigned char buf[64] = {};
  ASSERT_TRUE(randomBytes(buf, sizeof buf).ok());
}

}  // namespace
}  // namespace kez
