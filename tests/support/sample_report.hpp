#pragma once
// A finished run report with two steps, two evidence items and a request,
// and its JSON texts in both layouts: the sample of the report writer's tests
// and of the result folder's.
#include "core/uuid.hpp"
#include "run/report.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qn::testing {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline UuidBytes test_uuid(std::uint8_t first) {
  UuidBytes u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(first + i);
  return u;
}

inline std::chrono::system_clock::time_point at(std::chrono::milliseconds past_second) {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 14} + 8h + 58min + 30s + past_second;
}

// A finished run with two steps, two evidence items and a request.
inline run::RunReport sample_report() {
  using namespace std::chrono_literals;
  using namespace run;
  RunReport r;
  r.run_id = test_uuid(1);
  r.journey = "checkout";
  r.revision = -3;
  r.script_hash = "abc";
  r.started_at = at(120ms);
  r.duration_ms = 1500;
  r.result = RunResult::failed;
  r.message = "click: no element";
  r.steps.push_back(StepReport{"Log in", 0, 20, RunResult::passed, std::nullopt, std::nullopt, {}});
  r.steps.push_back(StepReport{"Pay", 20, 980, RunResult::failed, "click: no element", 7, {0, 1}});
  r.output = std::nullopt;
  r.skipped_since_last = 2;
  r.evidence.push_back(EvidenceItem{"02-pay.png", 1, EvidenceKind::screenshot, "image/png", bytes("PNG")});
  r.evidence.push_back(EvidenceItem{"02-pay.snapshot.json", 1, EvidenceKind::snapshot, "application/json", bytes("{}")});
  r.request = test_uuid(0xa0);
  return r;
}

inline constexpr const char* kSamplePretty = R"({
  "run_id": "01020304-0506-0708-090a-0b0c0d0e0f10",
  "journey": "checkout",
  "revision": -3,
  "script_hash": "abc",
  "started_at": "2026-12-14T08:58:30.12Z",
  "duration_ms": 1500,
  "result": "failed",
  "message": "click: no element",
  "steps": [
    {
      "name": "Log in",
      "offset_ms": 0,
      "duration_ms": 20,
      "result": "passed",
      "error": null,
      "line": null,
      "evidence": []
    },
    {
      "name": "Pay",
      "offset_ms": 20,
      "duration_ms": 980,
      "result": "failed",
      "error": "click: no element",
      "line": 7,
      "evidence": [
        0,
        1
      ]
    }
  ],
  "output": null,
  "skipped_since_last": 2,
  "evidence": [
    {
      "part": "02-pay.png",
      "step": 1,
      "kind": "screenshot",
      "media_type": "image/png"
    },
    {
      "part": "02-pay.snapshot.json",
      "step": 1,
      "kind": "snapshot",
      "media_type": "application/json"
    }
  ],
  "request": "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"
})";

inline constexpr const char* kSampleCompact =
    R"({"run_id":"01020304-0506-0708-090a-0b0c0d0e0f10","journey":"checkout","revision":-3,"script_hash":"abc",)"
    R"("started_at":"2026-12-14T08:58:30.12Z","duration_ms":1500,"result":"failed","message":"click: no element",)"
    R"("steps":[{"name":"Log in","offset_ms":0,"duration_ms":20,"result":"passed","error":null,"line":null,)"
    R"("evidence":[]},{"name":"Pay","offset_ms":20,"duration_ms":980,"result":"failed","error":"click: no element",)"
    R"("line":7,"evidence":[0,1]}],"output":null,"skipped_since_last":2,"evidence":[{"part":"02-pay.png","step":1,)"
    R"("kind":"screenshot","media_type":"image/png"},{"part":"02-pay.snapshot.json","step":1,"kind":"snapshot",)"
    R"("media_type":"application/json"}],"request":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"})";

}  // namespace qn::testing
