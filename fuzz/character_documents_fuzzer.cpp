// The stand-in SDK's readers of the character's JSON documents (model document, idle motion, expression,
// physics) on any text: each either refuses it or gives an object that applies to a model without fault.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.hpp"
#include "puppet/animation.hpp"
#include "puppet/matrix.hpp"
#include "puppet/model_setting.hpp"

namespace {

namespace puppet = nuvel::cubism::puppet;

// A model with every parameter the documents usually name, for the motions and expressions to act on.
const puppet::ModelFile& test_model_file() {
  static const puppet::ModelFile file = [] {
    puppet::ModelFile f;
    f.canvas_width = 1.6f;
    f.canvas_height = 2.0f;
    for (const char* id :
         {"ParamAngleX", "ParamAngleY", "ParamAngleZ", "ParamMouthOpenY", "ParamMouthForm"}) {
      f.parameters.push_back({id, -30, 30, 0});
    }
    puppet::Mesh mesh;
    mesh.positions = {0, 0, 1, 0, 0, 1};
    mesh.uvs = {0, 0, 1, 0, 0, 1};
    mesh.indices = {0, 1, 2};
    f.meshes.push_back(mesh);
    return f;
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  puppet::Model model(test_model_file());

  if (auto setting = puppet::ModelSetting::create(text)) {
    for (int i = 0; i < setting->texture_count(); ++i) (void)setting->texture_file_name(i).size();
    puppet::ModelMatrix matrix(1.6f, 2.0f);
    matrix.setup_from_layout(setting->layout_map());
  }
  if (auto motion = puppet::Motion::create(text)) {
    NUVEL_FUZZ_EXPECT(motion->duration() >= 0);
    puppet::MotionManager manager;
    manager.start_motion_priority(motion.get(), 1);
    for (int frame = 0; frame < 4 && !manager.is_finished(); ++frame) manager.update_motion(model, 0.5f);
  }
  if (auto expression = puppet::ExpressionMotion::create(text)) expression->apply(model);
  if (auto physics = puppet::Physics::create(text)) physics->evaluate(model, 0.1f);
  return 0;
}
