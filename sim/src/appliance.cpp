#include "appliance.h"

#include "util.h"

namespace zmxsim {

// One "key=value" per line; the disk, part, volume and alias keys repeat.
bool SaveAppliance(const std::string &dir, const Appliance &a) {
  std::string text = Format("zmxsim_format=%d\n", kFormat);
  text += "model=" + a.model + "\n";
  text += std::string("installed=") + (a.installed ? "yes" : "no") + "\n";
  text += "system_device=" + a.system_device + "\n";
  for (const auto &d : a.disks) {
    text += "disk=" + d.name + " " + d.image + " " + (d.partitioned ? "partitioned" : "whole") + "\n";
    for (const auto &p : d.parts) {
      text += Format("part=%s %d %llu %llu\n", d.name.c_str(), p.number, (unsigned long long)p.start,
                     (unsigned long long)p.sectors);
    }
  }
  for (const auto &v : a.volumes) {
    text += "volume=" + v.device + " " + v.mountpoint + " " + v.location + " " + v.container + "\n";
  }
  for (const auto &al : a.aliases) text += "alias=" + al.name + " " + al.target + "\n";
  return WriteFile(dir + "/appliance.conf", text);
}

bool LoadAppliance(const std::string &dir, Appliance *a, std::string *error) {
  std::string text;
  if (!ReadFile(dir + "/appliance.conf", &text)) {
    *error = Format("%s is not an appliance directory (no readable appliance.conf)", dir.c_str());
    return false;
  }
  *a = Appliance();
  size_t pos = 0;
  int lineno = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // lineno counts every line, including blank and comment lines. A blank or comment first line
    // therefore leaves format at 0, and the check after the loop rejects the file.
    ++lineno;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (lineno == 1) {
      // Any other first key stops reading, and the check after the loop then reports the missing
      // format line.
      if (key != "zmxsim_format") break;
      uint64_t f = 0;
      // A value that does not parse becomes -1, which never equals kFormat.
      a->format = ParseUint(value, &f) ? static_cast<int>(f) : -1;
      if (a->format != kFormat) {
        *error =
            Format("%s has appliance format '%s', this zmxsim reads format %d", dir.c_str(), value.c_str(), kFormat);
        return false;
      }
      continue;
    }
    std::vector<std::string> w = SplitWords(value);
    bool ok = true;
    if (key == "model") {
      a->model = value;
    } else if (key == "installed") {
      // Any value but "yes" reads as not installed.
      a->installed = value == "yes";
    } else if (key == "system_device") {
      a->system_device = value;
    } else if (key == "disk") {
      ok = w.size() == 3;
      if (ok) a->disks.push_back(DiskDesc{w[0], w[1], w[2] == "partitioned", {}});
    } else if (key == "part") {
      uint64_t n = 0, s = 0, c = 0;
      ok = w.size() == 4 && ParseUint(w[1], &n) && ParseUint(w[2], &s) && ParseUint(w[3], &c);
      // A part joins the last disk of that name read so far, so a part line that comes before its
      // disk line is malformed.
      DiskDesc *disk = nullptr;
      for (auto &d : a->disks)
        if (ok && d.name == w[0]) disk = &d;
      ok = ok && disk != nullptr;
      if (ok) disk->parts.push_back(PartitionDesc{static_cast<int>(n), s, c});
    } else if (key == "volume") {
      ok = w.size() == 4;
      if (ok) a->volumes.push_back(VolumeDesc{w[0], w[1], w[2], w[3]});
    } else if (key == "alias") {
      ok = w.size() == 2;
      if (ok) a->aliases.push_back(AliasDesc{w[0], w[1]});
    }
    // Unknown keys belong to other parts of the simulator (flash) and are left to them.
    if (!ok) {
      *error = Format("%s/appliance.conf line %d is malformed: %s", dir.c_str(), lineno, line.c_str());
      return false;
    }
  }
  if (a->format != kFormat) {
    *error = Format("%s/appliance.conf does not start with zmxsim_format=%d", dir.c_str(), kFormat);
    return false;
  }
  return true;
}

const VolumeDesc *VolumeHolding(const Appliance &a, const std::string &path) {
  const VolumeDesc *best = nullptr;
  for (const auto &v : a.volumes) {
    // The appended "/" keeps /volume1 from matching /volume10/x. It also means a path equal to a
    // mount point matches no volume. With mount points /volume1 and /volume1/usb, the path
    // /volume1/usb/a gives /volume1/usb, the longer one.
    if (path.rfind(v.mountpoint + "/", 0) == 0 && (!best || v.mountpoint.size() > best->mountpoint.size())) best = &v;
  }
  return best;
}

}  // namespace zmxsim
