// The model file reader on any bytes: a file it accepts is written back to exactly the bytes it was read
// from, and a model made from it deforms without reading outside its meshes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz_support.hpp"
#include "puppet/model.hpp"
#include "puppet/model_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace puppet = nuvel::cubism::puppet;
  // The reader is always handed a 64-byte aligned copy, as the renderer makes one.
  const std::size_t rounded =
      (size + puppet::kModelFileAlignment) / puppet::kModelFileAlignment * puppet::kModelFileAlignment;
  std::unique_ptr<std::uint8_t[], void (*)(void*)> aligned(
      static_cast<std::uint8_t*>(std::aligned_alloc(puppet::kModelFileAlignment, rounded)), &std::free);
  if (size > 0) std::memcpy(aligned.get(), data, size);

  const auto file = puppet::read_model_file(aligned.get(), size);
  NUVEL_FUZZ_EXPECT(puppet::model_file_version(aligned.get(), size) == (file ? file->version : 0u));
  if (!file) return 0;
  NUVEL_FUZZ_EXPECT(puppet::write_model_file(*file) == nuvel::fuzz::as_text(data, size));

  const auto moc = puppet::Moc::create(aligned.get(), size);
  if (!moc) return 0;
  const auto model = moc->create_model();
  for (const auto& parameter : file->parameters) model->set_parameter_value(parameter.id, parameter.maximum);
  model->update();
  return 0;
}
