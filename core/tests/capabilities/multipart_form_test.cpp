#include "capabilities/multipart_form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::http {
namespace {

TEST(MultipartPart, ContentTypeMustBeAMediaType) {
  EXPECT_TRUE(file_part("x", "a.wav", "audio/wav"));
  EXPECT_TRUE(file_part("x", "a.txt", "text/plain; charset=utf-8"));
  for (const char* bad :
       {"", "audio", "audio/", "/wav", "audio wav/x", "audio/wav\r\nX-Evil: 1", "text/plain; charset"}) {
    auto part = file_part("x", "a", bad);
    ASSERT_FALSE(part) << bad;
    EXPECT_EQ(part.error().message, "invalid content type \"" + std::string(bad) + "\"");
  }
}

TEST(MultipartForm, NamesAreQuotedWithQuoteAndLineBreaksPercentEncoded) {
  auto part = file_part("bytes", "say \"hi\"\r\n.wav", "audio/wav");
  ASSERT_TRUE(part);
  MultipartForm form;
  const std::string content_type = form.content_type();
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=nuvel-form-")) << content_type;
  const std::string boundary = content_type.substr(content_type.find('=') + 1);
  EXPECT_EQ(boundary.size(), std::string("nuvel-form-").size() + 32);
  EXPECT_NE(MultipartForm().content_type(), content_type) << "each form draws its own boundary";
  form.add_text("a\"b\rc\nd", "value");
  form.add_part("file", *part);
  Request request;
  request.headers.push_back({"content-type", "text/plain"});
  std::move(form).attach_to(request);
  EXPECT_EQ(request.body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"a%22b%0Dc%0Ad\"\r\n\r\nvalue\r\n"
                "--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"say %22hi%22%0D%0A.wav\"\r\nContent-Type: audio/wav\r\n\r\nbytes\r\n"
                "--" +
                boundary + "--\r\n");
  ASSERT_EQ(request.headers.size(), 1u) << "the form's Content-Type replaces the one set before";
  EXPECT_EQ(request.headers[0].value, content_type);
}

}  // namespace
}  // namespace nuvel::http
