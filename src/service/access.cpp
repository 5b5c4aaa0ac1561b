/*
 * Builds what is uploaded for a finished run: the compact JSON, then one copied part per evidence
 * item in the report's order.
 */
#include "service/access.hpp"

namespace qn::service {

server::UploadReport upload_form(const run::RunReport& report) {
  server::UploadReport u;
  report.write_json(u.json, run::JsonLayout::compact);
  u.evidence.reserve(report.evidence.size());
  for (const auto& item : report.evidence) {
    u.evidence.push_back(server::EvidencePart{item.part, item.media_type,
                                              std::string(item.data.begin(), item.data.end())});
  }
  return u;
}

}  // namespace qn::service
