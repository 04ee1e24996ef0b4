/*
 * Connects the analysis passes to the application's state, event sink and scheduler. The passes
 * get pointers into that state, so the App must outlive whatever holds a PassServices.
 */
#include "app/pass_services.hpp"

#include "analysis/places/places_pass.hpp"
#include "analysis/captions/captions_pass.hpp"
#include "analysis/ocr/ocr_pass.hpp"
#include "analysis/faces/faces_pass.hpp"
#include "analysis/speech/speech_pass.hpp"
#include "app/app.hpp"
#include "app/services.hpp"
#include "inference/downloads.hpp"
#include "inference/model_files.hpp"
#include "library/store_access.hpp"

namespace tovimar {

PassServices pass_services(App& app) {
  PassServices s;
  s.store = &app.state().store;
  s.emit = app.event_sink();
  s.model_file = [](std::string_view model, std::string_view file) { return model_file(model, file); };
  s.places = &app.state().places;
  s.people = &app.state().people;
  s.cpu = &app.state().cpu;
  return s;
}

void register_analysis_passes(App& app) {
  PassScheduler& scheduler = app.passes();
  // A callable rather than a finished PassServices, so the services are built from the app when it
  // is called.
  auto services = [&app] { return pass_services(app); };
  for (auto definition : {speech_pass_definition(), places_pass_definition(), captions_pass_definition(),
                          ocr_pass_definition(), faces_pass_definition()})
    register_pass(scheduler, std::move(definition), services);
  // Plugged in separately because this pass takes TextVectorServices instead of PassServices.
  scheduler.plug(AnalysisPass::text_vectors, [&app] { return textvec_pass(text_vector_services(app)); });
}

void start_ocr_pass_or_fetch(App& app) {
  if (pass_model_ready(AnalysisPass::ocr)) {
    app.passes().start(AnalysisPass::ocr);
    return;
  }
  // Nothing here starts the pass after the download; the model_ready callback set in
  // download_services does that through start_for_model.
  app.spawn("fetch_ocr_model", [&app]() {
    return fetch_ocr_model([&app]() { return download_model_files(download_services(app), std::string(ocr_model_id)); });
  });
}

}  // namespace tovimar
