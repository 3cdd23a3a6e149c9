// The record files the network store found but could not read (a truncated
// or damaged file), and those of the records it holds that cannot be read
// now (damaged since the store read them: the next change of the record is
// refused rather than written over them). Until the file is mended or
// restored, the host keeps what it holds for the record's name; the audit
// names the file. There is no repair: nothing but the operator knows what
// the file held.
#include "corvatel/integrity/integrity_checks.h"

namespace corvatel {

namespace {

IntegrityCheck RecordFileCheck(const std::string& kind, const std::string& name, const std::string& file) {
  IntegrityCheck check;
  check.entry.Category = "system";
  check.entry.Description = "Record file of " + kind + " " + name + " can be read: " + file;
  if (kind == "network") check.entry.Network = name;
  if (kind == "client") check.entry.Client = name;
  // The store reads its files again only at a start or reload, and a
  // change refuses the file until it is mended: the entry stands until
  // then.
  check.probe = [] { return false; };
  check.failedDetail = "Mend or restore " + file + ", then reload";
  return check;
}

}  // namespace

std::vector<IntegrityCheck> checkRecordFiles(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const auto& [name, file] : state.Unreadable.networks) checks.push_back(RecordFileCheck("network", name, file));
  for (const auto& [name, file] : state.Unreadable.clients) checks.push_back(RecordFileCheck("client", name, file));
  for (const auto& [name, nw] : state.Networks) {
    if (UnreadableNetworkFile(nw.Name)) checks.push_back(RecordFileCheck("network", name, NetworkFile(nw.Name)));
    for (const auto& [clientName, client] : nw.Clients) {
      if (UnreadableClientFile(client.Name)) {
        checks.push_back(RecordFileCheck("client", clientName, ClientFile(client.Name)));
      }
    }
  }
  return checks;
}

}  // namespace corvatel
