// zmxsim-diskd: the appliance's disk images behind a volatile write cache that the simulator watches.
//   zmxsim-diskd serve DIR [--ready-fd N]
// Opens every image of DIR/disks, then serves them through FUSE over DIR/disks itself (in the caller's
// mount namespace), so the loop devices that the launcher attaches next read and write through this
// daemon. Every write is stored in the image and recorded with its data in DIR/records/disks.rec; every
// fsync of an image (what a loop device does for a cache flush or a FUA write) is recorded as a flush.
// The images themselves are never synced to the host's disk: they need not survive a host crash.
// Single-threaded, so the recording holds the requests in the order they were answered.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recording.h"

namespace {

using zmxsim::RecordWriter;

struct Image {
  std::string name;
  int fd;
  off_t size;
};

struct Disks {
  std::vector<Image> images;
  RecordWriter record;
  bool record_failed = false;
};

Disks *Self() { return static_cast<Disks *>(fuse_get_context()->private_data); }

int Find(const char *path) {
  if (path[0] != '/') return -1;
  auto &images = Self()->images;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].name == path + 1) return static_cast<int>(i);
  }
  return -1;
}

void *OpInit(fuse_conn_info *, fuse_config *cfg) {
  // Every write must reach the daemon when the loop device issues it, not when the page cache of
  // this file system would write it back.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 3600;
  cfg->entry_timeout = 3600;
  return fuse_get_context()->private_data;
}

int OpGetattr(const char *path, struct stat *st, fuse_file_info *) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  int i = Find(path);
  if (i < 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = Self()->images[static_cast<std::size_t>(i)].size;
  return 0;
}

int OpReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const auto &img : Self()->images) fill(buf, img.name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int OpOpen(const char *path, fuse_file_info *fi) {
  int i = Find(path);
  if (i < 0) return -ENOENT;
  fi->fh = static_cast<std::uint64_t>(i);
  fi->direct_io = 1;
  return 0;
}

int OpRead(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  const Image &img = Self()->images[fi->fh];
  ssize_t n = pread(img.fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int OpWrite(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  Disks *d = Self();
  const Image &img = d->images[fi->fh];
  if (off < 0 || off + static_cast<off_t>(size) > img.size) return -ENOSPC;  // a disk does not grow
  ssize_t n = pwrite(img.fd, buf, size, off);
  if (n < 0) return -errno;
  if (!d->record.Write(static_cast<std::uint32_t>(fi->fh), static_cast<std::uint64_t>(off), buf,
                       static_cast<std::size_t>(n))) {
    d->record_failed = true;
  }
  return static_cast<int>(n);
}

int OpFsync(const char *, int, fuse_file_info *fi) {
  Disks *d = Self();
  if (!d->record.Flush(static_cast<std::uint32_t>(fi->fh))) d->record_failed = true;
  return 0;
}

// Opening with O_TRUNC keeps a disk's size, as a block device does.
int OpTruncate(const char *path, off_t, fuse_file_info *) { return Find(path) < 0 ? -ENOENT : 0; }

fuse_operations MakeOps() {
  fuse_operations ops{};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.readdir = OpReaddir;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.fsync = OpFsync;
  ops.truncate = OpTruncate;
  return ops;
}

int Fail(const std::string &msg) {
  std::fprintf(stderr, "zmxsim-diskd: %s\n", msg.c_str());
  return 2;
}

int Serve(const std::string &dir, int ready_fd) {
  Disks disks;
  const std::string disk_dir = dir + "/disks";
  DIR *d = opendir(disk_dir.c_str());
  if (!d) return Fail("cannot read " + disk_dir + ": " + std::strerror(errno));
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = disk_dir + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      closedir(d);
      return Fail("cannot open disk image " + path + ": " + std::strerror(errno));
    }
    disks.images.push_back({e->d_name, fd, st.st_size});
  }
  closedir(d);
  std::sort(disks.images.begin(), disks.images.end(), [](const Image &a, const Image &b) { return a.name < b.name; });
  std::string error;
  if (!disks.record.Open(dir + "/records/disks.rec", &error)) return Fail(error);
  for (std::size_t i = 0; i < disks.images.size(); ++i) {
    if (!disks.record.Name(static_cast<std::uint32_t>(i), disks.images[i].name)) return Fail("cannot record");
  }

  const char *argv[] = {"zmxsim-diskd", "-o", "fsname=zmxsim-diskd,subtype=zmxsim-diskd"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
  fuse_operations ops = MakeOps();
  fuse *f = fuse_new(&args, &ops, sizeof ops, &disks);
  fuse_opt_free_args(&args);
  if (!f) return Fail("cannot start the FUSE file system");
  if (fuse_mount(f, disk_dir.c_str()) != 0) {
    fuse_destroy(f);
    return Fail("cannot mount over " + disk_dir);
  }
  fuse_set_signal_handlers(fuse_get_session(f));
  if (ready_fd >= 0) {
    (void)!write(ready_fd, "K", 1);
    close(ready_fd);
  }
  int rc = fuse_loop(f);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  if (disks.record_failed) return Fail("the recording " + dir + "/records/disks.rec is incomplete");
  return rc < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || std::strcmp(argv[1], "serve") != 0) {
    std::fprintf(stderr, "usage: zmxsim-diskd serve DIR [--ready-fd N]\n");
    return 2;
  }
  int ready_fd = -1;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
      ready_fd = std::atoi(argv[++i]);
    } else {
      return Fail(std::string("unknown option ") + argv[i]);
    }
  }
  return Serve(argv[2], ready_fd);
}
