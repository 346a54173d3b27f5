// Disk images on block devices: loop devices over small sparse files stand in
// for disks. Attaching one needs root and a working losetup; without them
// these tests are skipped (the file paths of the same code run elsewhere).
#include <fcntl.h>
#include <unistd.h>

#include "disk_fixture.h"
#include "support/run.h"

namespace {

// Calls the library's disk backup and restore directly, with a loop device as the source in one
// test and as the target in the others. Each test declares its ScratchDir before its devices, so a
// device is detached before the directory object holding its backing file is destroyed. Contents
// are checked by reading the device path back like a file.
constexpr size_t MiB = 1 << 20;

// A loop device over a file of `bytes` bytes, detached at the end.
class LoopDevice {
 public:
  // Truncation extends the short fill with zeros up to the wanted size. On any failure path_ stays
  // empty, which NEED_LOOP turns into a skip.
  LoopDevice(const std::string& backing, size_t bytes, const std::string& fill_with) {
    write_file(backing, fill_with);
    if (truncate(backing.c_str(), static_cast<off_t>(bytes)) != 0) return;
    RunResult r = run_program({"/usr/sbin/losetup", "-f", "--show", backing});
    if (r.status != 0) r = run_program({"/sbin/losetup", "-f", "--show", backing});
    if (r.status == 0 && r.out.rfind("/dev/loop", 0) == 0)
      path_ = r.out.substr(0, r.out.find('\n'));
  }
  ~LoopDevice() {
    if (!path_.empty()) run_program({"/usr/sbin/losetup", "-d", path_});
  }
  // A copy would detach the same device a second time.
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// GTEST_SKIP returns from the enclosing function, so this has to stand in the test body itself,
// not in a helper.
#define NEED_LOOP(dev) \
  if ((dev).path().empty()) GTEST_SKIP() << "no loop device (losetup needs root)"

std::string read_prefix(const std::string& path, size_t n) {
  std::string s = read_file(path);
  return s.substr(0, std::min(n, s.size()));
}

// The 1 MiB block size fixes the block counts: a 3 MiB device gives 3 blocks. Each call replaces
// *err.
kolm_error_t backup(const std::string& out, const std::string& src, std::string* err) {
  kolm_options_t o = quiet_options(KOLM_CODEC_LZ, 0, 1 * MiB);
  return with_stderr(err, [&] { return kolm_disk_backup(out.c_str(), src.c_str(), &o); });
}

kolm_error_t restore(const std::string& arc, const std::string& target, std::string* err) {
  kolm_options_t o = quiet_options();
  return with_stderr(err, [&] { return kolm_disk_restore(arc.c_str(), target.c_str(), &o); });
}

}  // namespace

TEST(DiskDevice, BackupOfADeviceTakesItsSizeFromTheDevice) {
  ScratchDir d;
  const std::string content = make_bytes(fill::text, 300000, 3);
  LoopDevice dev(d / "backing", 3 * MiB, content);
  NEED_LOOP(dev);
  std::string err;
  ASSERT_EQ(backup(d / "a.kolm", dev.path(), &err), KOLM_OK) << err;
  const archive_view v = view_archive(d / "a.kolm");
  EXPECT_EQ(v.entry.uncompressed_size, 3 * MiB);
  EXPECT_EQ(v.entry.block_count, 3u);
  EXPECT_EQ(v.path, dev.path().substr(5));  // "loopN"
  ASSERT_EQ(restore(d / "a.kolm", d / "out.img", &err), KOLM_OK) << err;
  std::string expected = content;
  expected.resize(3 * MiB, '\0');
  EXPECT_EQ(read_file(d / "out.img"), expected);
}

TEST(DiskDevice, RestoreWritesTheDeviceInPlace) {
  ScratchDir d;
  // The image is 100000 + 2097152 = 2197152 bytes, so its end falls inside a block and inside a
  // 512-byte sector; the old bytes right behind it must survive too.
  const std::string image =
      make_image(d / "disk.img", {{fill::noise, 100000}, {fill::zeros, 2 * MiB}});
  std::string err;
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", &err), KOLM_OK) << err;
  // The device is larger than the image and holds old bytes everywhere: the
  // image's zero blocks are written as zeros, the rest stays.
  const std::string old(4 * MiB, 'o');
  LoopDevice dev(d / "backing", 4 * MiB, old);
  NEED_LOOP(dev);
  ASSERT_EQ(restore(d / "a.kolm", dev.path(), &err), KOLM_OK) << err;
  const std::string now = read_file(dev.path());
  EXPECT_EQ(now.substr(0, image.size()), image);
  EXPECT_EQ(now.substr(image.size()), old.substr(image.size()));
  EXPECT_TRUE(names_with_prefix("/dev", ".kolm-").empty());
}

TEST(DiskDevice, SmallOrBusyDevicesAreRefusedUntouched) {
  ScratchDir d;
  make_image(d / "disk.img", {{fill::text, 3 * MiB}});
  std::string err;
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", &err), KOLM_OK) << err;

  // 2 MiB cannot hold the 3 MiB image, and the marker text shows whether anything was written
  // before the refusal.
  LoopDevice small(d / "small", 2 * MiB, "small device");
  NEED_LOOP(small);
  EXPECT_EQ(restore(d / "a.kolm", small.path(), &err), KOLM_ERR_INVALID);
  EXPECT_TRUE(has(err, "Error: target device '" + small.path() +
                           "' holds 2.0 MB, less than the image (3.0 MB).\n"))
      << err;
  EXPECT_EQ(read_prefix(small.path(), 12), "small device");

  LoopDevice busy(d / "busy", 4 * MiB, "busy device");
  NEED_LOOP(busy);
  // On Linux, O_EXCL without O_CREAT claims a block device exclusively, so this descriptor stands
  // in for a mount.
  const int hold = open(busy.path().c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(hold, 0);
  EXPECT_EQ(restore(d / "a.kolm", busy.path(), &err), KOLM_ERR_IO);
  // Released before the checks, and so before the destructor detaches the device.
  close(hold);
  EXPECT_TRUE(has(
      err, "Error: Cannot open target device '" + busy.path() + "': device is mounted or in use\n"))
      << err;
  EXPECT_FALSE(has(err, "Restoring disk image to"));
  EXPECT_EQ(read_prefix(busy.path(), 11), "busy device");
}
