/*
 * Renders the chosen Write nodes frame by frame and turns the outcome into an exit status. run
 * moves the work to a deep stack, where run_frames settles the targets, then the frames, and only
 * then sets up the display and the engine's callbacks. For each frame it applies the animated
 * knobs and then calls render_one for the targets in turn; the first status other than kExitOk
 * ends that frame. progress_ points to a local of run_frames and is null while targets and frames
 * are being chosen, so the error reports check it.
 */
#include "render/render_job.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <set>
#include <string>

#include "nodes/write_node.h"
#include "render/animated_knobs.h"
#include "render/deep_stack.h"
#include "render/plugin_output.h"
#include "render/unknown_nodes.h"
#include "vhost/Engine.h"

namespace vhost {
namespace {
// The command line's own bound on -F: beyond it a range is a typo, not a render.
constexpr long long kMaxFrames = 1000000;
}  // namespace

RenderJob::RenderJob(vhost::Engine& engine, const ScriptGraph& graph, const RenderOptions& options,
                     std::FILE* out, std::FILE* err, bool terminal)
    : engine_(engine), graph_(graph), options_(options), out_(out), err_(err), terminal_(terminal) {}

void RenderJob::usage_error(const std::string& text) {
  std::fprintf(err_, "velloran-render: error: %s\n", text.c_str());
}

bool RenderJob::choose_targets(std::vector<Target>& targets) {
  const Script& script = graph_.script;
  std::vector<size_t> chosen;
  if (options_.writes.empty()) {
    for (size_t i = 0; i < script.nodes.size(); ++i) {
      // graph_.nodes runs parallel to script.nodes, with null for a disabled node.
      if (script.nodes[i].class_name == "Write" && graph_.nodes[i]) chosen.push_back(i);
    }
    if (chosen.empty()) {
      usage_error(script.file + ": no enabled Write node to execute");
      return false;
    }
  } else {
    for (const std::string& name : options_.writes) {
      const int i = script.find(name);
      if (i < 0 || script.nodes[i].class_name != "Write") {
        usage_error("-X " + name + ": no Write node of that name in " + script.file);
        return false;
      }
      if (!graph_.nodes[i]) {
        usage_error("-X " + name + ": the node is disabled");
        return false;
      }
      // A name given twice is rendered once, at the place of its first mention.
      if (std::find(chosen.begin(), chosen.end(), size_t(i)) == chosen.end()) chosen.push_back(i);
    }
  }
  std::vector<std::string> warnings;
  std::string error;
  if (!check_unknown_nodes(graph_, chosen, warnings, error)) {
    for (const auto& [class_name, note] : graph_.plugin_search)
      if (error.find("'" + class_name + "'") != std::string::npos) error += "; " + note;
    usage_error(error);
    return false;
  }
  if (options_.verbosity != Verbosity::Quiet) {
    for (const std::string& w : warnings) std::fprintf(err_, "velloran-render: warning: %s\n", w.c_str());
  }
  for (size_t i : chosen) {
    // A node that is not a WriteNode stays unlimited here; render_one reports it when its frame
    // comes.
    const auto* write = dynamic_cast<const WriteNode*>(graph_.nodes[i]->panel_op());
    Target t{i, false, 0, 0};
    if (write) t.limited = write->frame_limit(t.first, t.last);
    targets.push_back(t);
  }
  return true;
}

int RenderJob::choose_frames(const std::vector<Target>& targets, std::vector<int>& frames) {
  if (!options_.frames.empty()) {
    frames = options_.frames;
    return kExitOk;
  }
  // Counted in long long: a range ending at INT_MAX must stop there, not wrap round to INT_MIN.
  const auto add_range = [&](long long first, long long last, const std::string& who) {
    // Checked before any frame is added: 1-1000000 passes, 0-1000000 is one too many.
    if (last - first + 1 > kMaxFrames) {
      usage_error(who + ": frame range " + std::to_string(first) + "-" + std::to_string(last) +
                  " holds more than a million frames; pick frames with -F");
      return false;
    }
    for (long long f = first; f <= last; ++f) frames.push_back(static_cast<int>(f));
    return true;
  };
  // Either end set is enough; both ends are then taken from the engine.
  if (graph_.first_frame || graph_.last_frame)
    return add_range(engine_.first_frame(), engine_.last_frame(), graph_.script.file) ? kExitOk : kExitUsage;
  // No Root range: each Write's own limit, else the range its input reports.
  std::set<int> all;
  for (const Target& t : targets) {
    int first = t.first, last = t.last;
    if (!t.limited) {
      std::string error;
      // The input's range is read from an op, so one is taken at frame 1, before any frame has
      // been chosen.
      DD::Image::Op* op = engine_.op_at(graph_.nodes[t.index], 1.0, &error);
      const DD::Image::Iop* iop = op ? op->iop() : nullptr;
      if (!iop) {
        return report_error(graph_.script.nodes[t.index].name, 1, error);
      }
      first = iop->info().first_frame();
      // A last frame below the first is raised to it, so at least the first frame is rendered.
      last = std::max(first, iop->info().last_frame());
    }
    // `frames` serves as scratch space for one Write at a time. The set merges the ranges in order
    // without duplicates: 1-10 and 5-12 give 1 to 12.
    frames.clear();
    if (!add_range(first, last, graph_.script.nodes[t.index].name)) return kExitUsage;
    all.insert(frames.begin(), frames.end());
    // Ranges that each pass the bound can exceed it together.
    if (all.size() > size_t(kMaxFrames)) {
      usage_error(graph_.script.file +
                  ": the Write nodes' ranges hold more than a million frames; pick frames with -F");
      return kExitUsage;
    }
  }
  frames.assign(all.begin(), all.end());
  return kExitOk;
}

int RenderJob::report_error(const std::string& node, int frame, const std::string& text) {
  if (progress_) progress_->clear();
  // The engine's record names the node that raised the error, which may sit upstream of the Write.
  std::string who = node, what = text;
  // With no recorded error the caller's node and text are used, and a record without a node keeps
  // the caller's node.
  const std::vector<vhost::OpMessage> errors = engine_.errors();
  if (!errors.empty()) {
    who = errors.front().node.empty() ? node : errors.front().node;
    what = errors.front().message;
  }
  std::fprintf(err_, "velloran-render: error: %s frame %d: %s\n", who.c_str(), frame, what.c_str());
  std::fflush(err_);
  return kExitRenderError;
}

int RenderJob::report_abort(const std::string& node, int frame) {
  if (progress_) progress_->clear();
  std::fprintf(err_, "velloran-render: aborted at %s frame %d\n", node.c_str(), frame);
  std::fflush(err_);
  return kExitAborted;
}

int RenderJob::render_one(const Target& target, int frame, std::vector<std::string>& written) {
  const std::string& name = graph_.script.nodes[target.index].name;
  std::string error;
  DD::Image::Op* op = engine_.op_at(graph_.nodes[target.index], frame, &error);
  // The same rule as after rendering: an abort is reported as such only when no error is recorded.
  if (!op)
    return engine_.errors().empty() && engine_.aborted() ? report_abort(name, frame)
                                                         : report_error(name, frame, error);
  auto* write = dynamic_cast<WriteNode*>(op);
  if (!write) return report_error(name, frame, "not a Write node");
  ImageData image;
  const bool rendered = write->render_image(image, error);
  // Upstream errors abort the whole tree too: look at errors before the abort switch.
  if (!engine_.errors().empty()) return report_error(name, frame, error);
  // Checked before write_image, so an aborted frame is not written even if render_image returned
  // true.
  if (engine_.aborted()) return report_abort(name, frame);
  if (!rendered) return report_error(name, frame, error);
  if (!write->write_image(image, error)) return report_error(name, frame, error);
  written.push_back(write->output_path());
  return kExitOk;
}

int RenderJob::run() {
  // Success has to come from run_frames. The lambda holds a reference to this local, so it must
  // finish before run returns.
  int status = kExitRenderError;
  run_on_deep_stack([&] { status = run_frames(); });
  return status;
}

int RenderJob::run_frames() {
  std::vector<Target> targets;
  std::vector<int> frames;
  if (!choose_targets(targets)) return kExitUsage;
  if (const int status = choose_frames(targets, frames); status != kExitOk) return status;

  ProgressDisplay progress(out_, terminal_, options_.verbosity, frames.size());
  progress_ = &progress;
  // Declared after progress and so destroyed before it: a partial last line still reaches a live
  // display. The lambda takes progress itself because progress_ is already null by then.
  LineCapture plugin_lines(std::cout,
                           [&progress](const std::string& line) { progress.plugin_message(line); });
  engine_.set_progress_callback([this](const std::string& node, double fraction) {
    progress_->node_progress(node, fraction);
    // Counts reports only when a limit is set, and aborts once: with 3, at the third report.
    if (abort_after_ > 0 && ++progress_reports_ == abort_after_) engine_.abort();
  });
  engine_.set_warning_callback([this](const vhost::OpMessage& m) {
    if (options_.verbosity == Verbosity::Quiet) return;
    progress_->clear();
    std::fprintf(err_, "velloran-render: warning: %s\n", m.text().c_str());
  });

  int status = kExitOk;
  std::vector<int> failed;
  size_t rendered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int frame : frames) {
    progress.start_frame(frame);
    std::vector<std::string> written;
    // A failure here belongs to no single Write, so it is reported under the first target, which
    // choose_targets guarantees to exist. The loop below then stops at once.
    if (std::string error; !apply_animated_knobs(graph_, frame, error))
      status = report_error(graph_.script.nodes[targets.front().index].name, frame, error);
    for (const Target& t : targets) {
      if (status != kExitOk) break;
      if (t.limited && (frame < t.first || frame > t.last)) continue;
      // Whatever a node or the image library throws fails this frame, never the process.
      try {
        status = render_one(t, frame, written);
      } catch (const std::exception& e) {
        status = report_error(graph_.script.nodes[t.index].name, frame, e.what());
      }
      if (status != kExitOk) break;
    }
    if (status != kExitOk) {
      // --cont: the failed frame is reported and left unwritten; the other frames still render.
      if (!options_.keep_going || status == kExitAborted) break;
      failed.push_back(frame);
      // Reset so that the next frame can render; `failed` keeps the error for the exit status
      // below.
      status = kExitOk;
      continue;
    }
    progress.finish_frame(frame, written);
    ++rendered;
  }
  if (status == kExitOk && !failed.empty()) status = kExitRenderError;
  // Reached after an error or an abort too. The callbacks use progress_, so they must be gone
  // before it is cleared and the local display is destroyed.
  engine_.close_all();
  engine_.set_progress_callback(nullptr);
  engine_.set_warning_callback(nullptr);
  progress_ = nullptr;
  progress.clear();
  // No summary when the render stopped before any frame was finished or, with --cont, recorded as
  // failed.
  if (options_.verbosity != Verbosity::Quiet && (rendered > 0 || !failed.empty())) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(out_, "%s\n",
                 ProgressDisplay::summary_text(rendered, frames.size(), failed, seconds).c_str());
    std::fflush(out_);
  }
  return status;
}

}  // namespace vhost
