/*
 * Reads device rows, whose props column holds JSON text, and merges version entries back into
 * them. The three functions fill a trait in one order: init with the spec, then UnmarshalJSON into
 * its props. ReadDevice hands a decoding failure back inside its result, while GetDevice has no
 * such catch. setVersion does its read, merge and write inside one transaction.
 */
#include "agent/device_record.h"

#include "dbhelpers/record.h"
#include "dbhelpers/trans.h"
#include "qlog/failure.h"

namespace agent {

DeviceRead ReadDevice(dbhelpers::DB& db, std::uint32_t teskid) {
  const dbhelpers::Row row = db.QueryRow("SELECT props,updated FROM device WHERE teskid=?", teskid);
  // A missing row returns a default DeviceRead, before the Assert below can treat ErrNoRows as a
  // failure.
  if (row.err == dbhelpers::ErrNoRows()) return {};
  // Outside the Catch, so a failed query is not reported as an unreadable device.
  qlog::Assert(row.err);
  DeviceRead out;
  qlog::Catch([&](common::Error e) {
    out.unreadable = e;
    return common::Error();  // the caller says what it does with the device
  }, [&] {
    std::string props;
    std::int64_t updated = 0;
    dbhelpers::Scan(row, props, updated);
    // Built as a local and moved into out as the last step, so a failure halfway leaves out.rec as
    // it was.
    deviceRecord rec;
    rec.TeskID = teskid;
    qlog::Assert(rec.trait.init(propkit::kNetaDeviceSpec));
    qlog::Assert(rec.trait.props().UnmarshalJSON(props));
    rec.Updated = updated;
    out.rec = std::move(rec);
  });
  return out;
}

deviceRecord GetDevice(dbhelpers::DB& db, std::uint32_t teskid) {
  deviceRecord rec;
  rec.TeskID = teskid;
  std::string props;
  std::int64_t updated = 0;
  dbhelpers::Scan(db.QueryRow("SELECT props,updated FROM device WHERE teskid=?", teskid), props, updated);
  qlog::Assert(rec.trait.init(propkit::kNetaDeviceSpec));
  qlog::Assert(rec.trait.props().UnmarshalJSON(props));
  rec.Updated = updated;
  return rec;
}

common::Error setVersion(dbhelpers::DB& db, std::uint32_t teskid, const std::map<std::string, std::string>& versions) {
  auto tx = dbhelpers::Begin(db);
  std::string props;
  // FOR UPDATE locks the row for the transaction; without it two concurrent merges could read the
  // same props and the later write would drop the earlier one's versions.
  dbhelpers::Scan(tx.QueryRow("SELECT props FROM device WHERE teskid=? FOR UPDATE", teskid), props);
  propkit::NetaDeviceTrait trait;
  qlog::Assert(trait.init(propkit::kNetaDeviceSpec));
  qlog::Assert(trait.props().UnmarshalJSON(props));
  // A version that fails normalisation merges nothing; the record is still
  // written back in its cleaned form.
  const common::Error refused = trait.props().Merge(versions).second;
  auto [text, err] = trait.Encode();
  qlog::Assert(err);
  tx.Exec("UPDATE device SET props=? WHERE teskid=?", text, teskid);
  return refused;
}

}  // namespace agent
