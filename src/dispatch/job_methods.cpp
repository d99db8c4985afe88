/*
 * Answers the job requests: starting a command as a job, then reading, awaiting, following,
 * cancelling, listing and removing jobs. Apart from a start, which asks for the job table first,
 * handlers check their params before they turn to the table that UseJobs installed. A start reuses
 * the planning of exec but moves the plan into a job spec instead of running it. Output leaves
 * either as one JSON text for a single read or as a series of events that ends once both streams
 * have ended.
 */
#include <math.h>

#include <chrono>

#include "base/base64.h"
#include "base/keyed_gate.h"
#include "dispatch/dispatcher.h"

namespace vizidu::dispatch {
namespace {

using jobs::Clock;

// Most bytes one job.output answer carries, and the default.
constexpr size_t kOutputLimit = 4 << 20;
// Most bytes one job.follow event carries, as exec.stream's chunks.
constexpr size_t kFollowChunk = 65536;
constexpr double kMaxExact = 9007199254740992.0;  // 2^53: whole numbers a double holds exactly

// A JSON null counts as absent, so a client may send null to get a member's default. jobIdParam
// does not use this, and a null id is an error.
const json::Value* present(const json::Value& params, std::string_view key) {
  const json::Value* v = json::Member(params, key);
  return v && !v->is_null() ? v : nullptr;
}

Result<std::string> jobIdParam(const json::Value& params) {
  const json::Value* id = json::Member(params, "job_id");
  // The type test must come first, since get_ref throws on a value that is not a string.
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Fail(Error::valueError("job id must be a non-empty string"));
  }
  return id->get<std::string>();
}

Result<uint64_t> offsetParam(const json::Value& params, const std::string& key) {
  const json::Value* v = present(params, key);
  if (!v) return uint64_t{0};
  // A value that is no number becomes -1, which is out of range and so gets the same refusal as a
  // bad number.
  double d = v->is_number() ? v->get<double>() : -1;
  // Stated as what must hold and then negated, so that NaN, which fails every comparison here, is
  // refused too. 2.5 fails the last test because its floor is 2.
  if (!(d >= 0 && d <= kMaxExact && d == std::floor(d))) {
    return Fail(Error::valueError(key + " must be a non-negative whole number"));
  }
  return static_cast<uint64_t>(d);
}

Result<size_t> lengthParam(const json::Value& params) {
  const json::Value* v = present(params, "length");
  if (!v) return kOutputLimit;
  double d = v->is_number() ? v->get<double>() : 0;
  if (!(d >= 1 && d <= static_cast<double>(kOutputLimit) && d == std::floor(d))) {
    return Fail(Error::valueError("length must be a whole number from 1 to 4194304"));
  }
  return static_cast<size_t>(d);
}

// How long to wait: nullopt for "until the end" (-1 or absent when
// untilEndByDefault), else a deadline.
Result<std::optional<Clock::time_point>> waitParam(const json::Value& params, bool untilEndByDefault) {
  const json::Value* v = present(params, "wait_seconds");
  // Where the wait does not default to the end, an absent member gives the present moment as the
  // deadline, which leaves no time to wait.
  if (!v) return untilEndByDefault ? std::optional<Clock::time_point>() : std::optional(Clock::now());
  double d = v->is_number() ? v->get<double>() : NAN;
  if (d == -1) return std::optional<Clock::time_point>();
  if (!(d >= 0 && std::isfinite(d))) return Fail(Error::valueError("wait_seconds must be a non-negative number or -1"));
  // A wait too long to represent is a wait until the end.
  if (d > 1e9) return std::optional<Clock::time_point>();
  // The cut-off above keeps this conversion in range: 1e9 seconds are 1e18 nanoseconds, and a
  // signed 64-bit count reaches about 9.2e18.
  return std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d)));
}

Result<std::string> streamParam(const json::Value& params) {
  const json::Value* v = present(params, "stream");
  if (!v) return std::string("stdout");
  if (v->is_string() && (*v == "stdout" || *v == "stderr")) return v->get<std::string>();
  return Fail(Error::valueError("stream must be \"stdout\" or \"stderr\""));
}

json::Value bytes(const std::string& data) {
  // Held as bytes, which the encoder writes as Base64 straight into the line.
  return json::Value::binary(json::Value::binary_t::container_type(data.begin(), data.end()));
}

// Call this only once PlanExec has accepted params: the member is dereferenced and its elements
// are taken as strings with no check here.
std::vector<std::string> commandOf(const json::Value& params) {
  std::vector<std::string> command;
  for (const json::Value& e : *json::Member(params, "command")) command.push_back(e.get<std::string>());
  return command;
}

}  // namespace

// On failure the error is kept, and jobTable answers later requests with it for as long as jobs_
// is unset.
void RpcDispatcher::UseJobs(Result<std::unique_ptr<jobs::Jobs>> jobs) {
  if (jobs) jobs_ = std::move(*jobs);
  else noJobs_ = jobs.error();
}

// The pointer is borrowed; jobs_ keeps ownership of the table.
Result<jobs::Jobs*> RpcDispatcher::jobTable() {
  if (!jobs_) return Fail(noJobs_);
  return jobs_.get();
}

// The id is checked before the table, so a malformed id is reported even when there is no table.
Result<std::shared_ptr<jobs::Job>> RpcDispatcher::findJob(const json::Value& params) {
  Result<std::string> id = jobIdParam(params);
  if (!id) return Fail(id.error());
  Result<jobs::Jobs*> table = jobTable();
  if (!table) return Fail(table.error());
  return (*table)->Find(*id);
}

Result<json::Value> RpcDispatcher::JobStart(const json::Value& params, const CancelProbe& probe) {
  Result<jobs::Jobs*> table = jobTable();
  if (!table) return Fail(table.error());
  Result<ExecPlan> plan = PlanExec(params, probe, PlanFor::kJob);
  if (!plan) return Fail(plan.error());
  jobs::JobSpec spec;
  spec.command = commandOf(params);
  spec.report = std::move(plan->Report);
  spec.envNames = std::move(plan->VariableNames);
  // A direct run gives up its fields to the spec. In the other case env, cwd and user of the spec
  // keep their defaults, and the container's own spec goes along instead.
  if (execrunner::ExecOptions* run = std::get_if<execrunner::ExecOptions>(&plan->Run)) {
    spec.argv = std::move(run->Argv);
    spec.env = std::move(run->Env);
    spec.cwd = std::move(run->Dir);
    spec.timeout = run->Timeout;
    spec.user = run->User;
  } else {
    // The monitor makes the client again in its own process, and its group
    // when the plan says so; the plan made here (its env-file) goes unused.
    spec.argv = plan->Container->command.argv;
    // The plan holds a point in time and the spec a length of time, so the remainder is worked out
    // here, shortly before the start.
    spec.timeout = TimeLeft(std::get<ContainerPlan>(plan->Run).deadline);
    spec.container = ContainerJobSpec(*plan->Container);
    spec.shellMissing = std::move(plan->NoShell);
  }
  return (*table)->Start(spec);
}

Result<json::Value> RpcDispatcher::JobStatus(const json::Value& params, const CancelProbe&) {
  Result<std::shared_ptr<jobs::Job>> job = findJob(params);
  if (!job) return Fail(job.error());
  return (*job)->Status();
}

Result<json::Value> RpcDispatcher::JobWait(const json::Value& params, const CancelProbe& probe) {
  // findJob checks the id again. Checking it here as well puts a bad id ahead of a bad
  // wait_seconds, and both ahead of the lookup.
  Result<std::string> id = jobIdParam(params);
  if (!id) return Fail(id.error());
  Result<std::optional<Clock::time_point>> until = waitParam(params, true);
  if (!until) return Fail(until.error());
  Result<std::shared_ptr<jobs::Job>> job = findJob(params);
  if (!job) return Fail(job.error());
  (void)(*job)->WaitEnd(*until, probe);
  // How the wait ended is not looked at: the answer is the job's status at this moment, whether or
  // not it has ended.
  return (*job)->Status();
}

namespace {

// The answer's text made directly, the data encoded once into it (members
// in byte order, as the encoder would write them): no copy of the bytes as
// a JSON value first.
std::string outputText(const jobs::Output& out, const std::string& id, const std::string& stream) {
  std::string text = "{\"data_base64\":\"";
  // Reserving the encoded length spares the text from being copied as it grows: a full piece of
  // 4194304 bytes becomes 5592408 characters.
  text.reserve(text.size() + base64::EncodedLength(out.piece.data.size()) + 160);
  base64::Append(text, out.piece.data);
  text += out.eof ? "\",\"eof\":true,\"job_id\":" : "\",\"eof\":false,\"job_id\":";
  // The id is the client's own text and has to be escaped; the Base64 data above contains nothing
  // that needs it.
  json::AppendString(text, id);
  text += ",\"next_offset\":";
  text += std::to_string(out.piece.next);
  text += ",\"offset\":";
  text += std::to_string(out.piece.offset);
  text += ",\"stream\":";
  json::AppendString(text, stream);
  text += '}';
  return text;
}

}  // namespace

// All params are decoded before the lookup, so a bad one is reported even when the id names no
// job.
Result<std::string> RpcDispatcher::jobOutput(const json::Value& params, const CancelProbe& probe) {
  Result<std::string> id = jobIdParam(params);
  if (!id) return Fail(id.error());
  Result<std::string> stream = streamParam(params);
  if (!stream) return Fail(stream.error());
  Result<uint64_t> offset = offsetParam(params, "offset");
  if (!offset) return Fail(offset.error());
  Result<size_t> length = lengthParam(params);
  if (!length) return Fail(length.error());
  Result<std::optional<Clock::time_point>> until = waitParam(params, false);
  if (!until) return Fail(until.error());
  Result<std::shared_ptr<jobs::Job>> job = findJob(params);
  if (!job) return Fail(job.error());
  // A wait without a deadline is passed on as the largest time point.
  Result<jobs::Output> out = (*job)->ReadWaiting(*stream, *offset, *length, until->value_or(Clock::time_point::max()),
                                                 probe);
  if (!out) return Fail(out.error());
  return outputText(*out, *id, *stream);
}

void RpcDispatcher::JobOutput(const json::Value& params, Reply& reply) {
  Result<std::string> text = jobOutput(params, [&reply] { return reply.Gone(); });
  if (!text) return reply.Answer(Fail(text.error()));
  (void)reply.ResultText(*text, true);
}

void RpcDispatcher::JobFollow(const json::Value& params, Reply& reply) {
  // A request that fails before anything is followed gets one error event.
  Result<std::string> id = jobIdParam(params);
  if (!id) return (void)reply.EventError(id.error());
  Result<uint64_t> offsets[2] = {offsetParam(params, "stdout_offset"), offsetParam(params, "stderr_offset")};
  for (const Result<uint64_t>& o : offsets) {
    if (!o) return (void)reply.EventError(o.error());
  }
  Result<std::shared_ptr<jobs::Job>> job = findJob(params);
  if (!job) return (void)reply.EventError(job.error());
  static constexpr const char* kNames[2] = {"stdout", "stderr"};
  // The offset of the next byte to send from each stream, moved on after every read.
  uint64_t at[2] = {*offsets[0], *offsets[1]};
  for (;;) {
    // Taken before the reads, so that output arriving during them differs from seen and ends the
    // wait below. Taken after them, it would already be counted, and the wait would be for the
    // change after it.
    uint64_t seen = (*job)->Changes();
    bool eof[2] = {false, false};
    bool any = true;
    // Each round reads at most one chunk per stream, so a busy stream does not hold back the
    // other. With 100000 new bytes on stdout and 10 on stderr, full reads send 65536 and 10, then
    // 34464, and a third round finds nothing.
    while (any) {
      any = false;
      for (int s = 0; s < 2; ++s) {
        Result<jobs::Output> out = (*job)->Read(kNames[s], at[s], kFollowChunk);
        if (!out) return (void)reply.EventError(out.error());
        // The position and end flag are stored before the test for empty data, because a stream's
        // end can come with an empty piece.
        at[s] = out->piece.next;
        eof[s] = out->eof;
        if (out->piece.data.empty()) continue;
        any = true;
        if (!reply.Event({{"data_base64", bytes(out->piece.data)}, {"event", kNames[s]}, {"offset", out->piece.offset}})) {
          return;
        }
      }
    }
    // The loop above ends only after a round in which both reads came back empty, so the result
    // event follows the output.
    if (eof[0] && eof[1]) return (void)reply.Event({{"event", "result"}, {"result", (*job)->Status()}});
    // Each wait lasts at most about kGatePoll, so a client that leaves while the job is silent is
    // still noticed here.
    if (reply.Gone()) return;
    (*job)->WaitChange(seen, Clock::now() + kGatePoll);
  }
}

Result<json::Value> RpcDispatcher::JobCancel(const json::Value& params, const CancelProbe&) {
  Result<std::string> id = jobIdParam(params);
  if (!id) return Fail(id.error());
  Result<jobs::Jobs*> table = jobTable();
  if (!table) return Fail(table.error());
  return (*table)->Cancel(*id);
}

Result<json::Value> RpcDispatcher::JobList(const json::Value& params, const CancelProbe&) {
  // Stays unset when state is absent or null, so List is asked for neither state in particular.
  std::optional<bool> running;
  if (const json::Value* state = present(params, "state")) {
    if (!state->is_string() || (*state != "running" && *state != "ended")) {
      return Fail(Error::valueError("state must be \"running\" or \"ended\""));
    }
    running = *state == "running";
  }
  Result<jobs::Jobs*> table = jobTable();
  if (!table) return Fail(table.error());
  return (*table)->List(running);
}

// Passes on the id and not a found job, as cancelling does, so an unknown id is left to the table.
Result<json::Value> RpcDispatcher::JobRemove(const json::Value& params, const CancelProbe&) {
  Result<std::string> id = jobIdParam(params);
  if (!id) return Fail(id.error());
  Result<jobs::Jobs*> table = jobTable();
  if (!table) return Fail(table.error());
  return (*table)->Remove(*id);
}

}  // namespace vizidu::dispatch
