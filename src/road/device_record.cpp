#include "road/device_record.h"

#include "dbhelpers/record.h"
#include "dbhelpers/trans.h"
#include "qlog/failure.h"

namespace agent {

common::Error LoadProps(propkit::NetaDeviceTrait& trait, std::string_view props) {
  if (common::Error err = trait.init(propkit::kNetaDeviceSpec)) return err;
  return trait.props().UnmarshalJSON(props);
}

DeviceRead ReadDevice(dbhelpers::DB& db, std::uint32_t teskid) {
  const dbhelpers::Row row = db.QueryRow("SELECT props,updated FROM device WHERE teskid=?", teskid);
  if (row.err == dbhelpers::ErrNoRows()) return {};
  qlog::Assert(row.err);
  DeviceRead out;
  qlog::Catch([&](common::Error e) {
    out.unreadable = e;
    return common::Error();  // the caller says what it does with the device
  }, [&] {
    std::string props;
    std::int64_t updated = 0;
    dbhelpers::Scan(row, props, updated);  // a NULL or a non-number is the record's fault
    deviceRecord rec;
    rec.TeskID = teskid;
    qlog::Assert(LoadProps(rec.trait, props));
    rec.Updated = updated;
    out.rec = std::move(rec);
  });
  return out;
}

deviceRecord GetDevice(dbhelpers::DB& db, std::uint32_t teskid) {
  DeviceRead read = ReadDevice(db, teskid);
  qlog::Assert(read.unreadable);
  if (!read.rec) qlog::Raise(dbhelpers::ErrNoRows());
  return std::move(*read.rec);
}

common::Error setVersion(dbhelpers::DB& db, std::uint32_t teskid, const std::map<std::string, std::string>& versions) {
  auto tx = dbhelpers::Begin(db);
  std::string props;
  dbhelpers::Scan(tx.QueryRow("SELECT props FROM device WHERE teskid=? FOR UPDATE", teskid), props);
  propkit::NetaDeviceTrait trait;
  qlog::Assert(LoadProps(trait, props));
  // A version that fails normalisation merges nothing; the record is still
  // written back in its cleaned form.
  const common::Error refused = trait.props().Merge(versions).second;
  auto [text, err] = trait.Encode();
  qlog::Assert(err);
  tx.Exec("UPDATE device SET props=? WHERE teskid=?", text, teskid);
  return refused;
}

}  // namespace agent
