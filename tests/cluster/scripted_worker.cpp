/*
 * Runs a test worker behind a LoopbackServer whose handler serve reads one frame per connection,
 * copies the request's segment, table, query and k into a SeenRequest, records it under mu_ and,
 * if the request is well formed, writes back what the script returns; the map constructor turns a
 * lookup table into such a script.
 */
#include "scripted_worker.h"

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quivra::cluster::testing {

ScriptedWorker::ScriptedWorker(Script script)
    : script_(std::move(script)),
      server_(std::make_unique<LoopbackServer>([this](FramedConnection& c) { serve(c); })) {}

ScriptedWorker::ScriptedWorker(std::map<uint32_t, std::string> answers)
    : ScriptedWorker([answers = std::move(answers)](const SeenRequest& r) -> std::string {
        // The lookup uses the segment only; table, query and k play no part in it.
        const auto it = answers.find(r.segment);
        return it != answers.end() ? it->second : std::string(R"({"status":"ok"})");
      }) {}

void ScriptedWorker::serve(FramedConnection& c) {
  // A connection that ends before a whole frame arrives is neither recorded nor answered.
  const std::optional<std::string> body = c.read_frame();
  if (!body.has_value()) return;
  SeenRequest seen;
  seen.body = *body;
  // UINT32_MAX stays only when the body is not a JSON object with an unsigned integer segment.
  seen.segment = UINT32_MAX;
  const core::Result<core::JsonValue> v = core::parse_json(*body);
  const bool well_formed = v.is_ok() && v->is_object() && v->find("segment") != nullptr &&
                           v->find("segment")->as_u64().has_value();
  if (well_formed) {
    seen.segment = static_cast<uint32_t>(*v->find("segment")->as_u64());
    if (const core::JsonValue* t = v->find("table"); t != nullptr && t->is_string()) seen.table = t->string_value();
    if (const core::JsonValue* q = v->find("query"); q != nullptr && q->is_string()) seen.query = q->string_value();
    // A missing k stays 0, while a k that is present but not an unsigned integer becomes
    // UINT64_MAX, so a test can tell the two apart.
    if (const core::JsonValue* k = v->find("k"); k != nullptr) seen.k = k->as_u64().value_or(UINT64_MAX);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the reply is written, so a test that has read the answer already sees its
    // request.
    requests_.push_back(seen);
  }
  if (well_formed) c.write_frame(script_(seen));
}

std::vector<SeenRequest> ScriptedWorker::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<uint32_t> ScriptedWorker::segments_asked() const {
  std::vector<uint32_t> out;
  // The lock is taken once, inside requests(), and the loop then reads its copy.
  for (const SeenRequest& r : requests()) out.push_back(r.segment);
  return out;
}

std::string ok_answer(const std::vector<uint64_t>& ids, const std::vector<float>& scores) {
  core::JsonWriter w;
  w.begin_object();
  w.key("status");
  w.string_value("ok");
  w.key("candidates");
  w.begin_object();
  w.key("ids");
  w.begin_array();
  for (uint64_t id : ids) w.u64_value(id);
  w.end_array();
  w.key("scores");
  w.begin_array();
  for (float s : scores) w.f32_value(s);
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

std::string error_answer(const std::string& message) {
  core::JsonWriter w;
  w.begin_object();
  w.key("status");
  w.string_value("error");
  w.key("message");
  w.string_value(message);
  w.end_object();
  return w.take();
}

}  // namespace quivra::cluster::testing
