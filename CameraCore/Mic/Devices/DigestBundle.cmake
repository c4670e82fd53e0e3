# Records the microphone plug-in bundle's content digest when it is built, so
# the app installs only that very bundle. The manifest matches
# bundleDigestHex() and the helper script: "<sha256>  <path>\n" per file,
# paths in byte order.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${BUNDLE} ${BUNDLE}/*)
list(SORT files)
set(manifest "")
foreach(f ${files})
  file(SHA256 ${BUNDLE}/${f} h)
  string(APPEND manifest "${h}  ${f}\n")
endforeach()
string(SHA256 digest "${manifest}")
# Paths become C string literals.
foreach(var BUNDLE HELPER)
  string(REPLACE "\\" "\\\\" ${var}_C "${${var}}")
  string(REPLACE "\"" "\\\"" ${var}_C "${${var}_C}")
endforeach()
file(WRITE ${OUT}.tmp "// Generated when the plug-in was built.\n#include \"CameraCore/Mic/Devices/MicDriverBuild.h\"\n\nnamespace mirola::MicDriverBuild {\nconst char* const bundlePath = \"${BUNDLE_C}\";\nconst char* const bundleDigestHex = \"${digest}\";\nconst char* const helperPath = \"${HELPER_C}\";\n}  // namespace mirola::MicDriverBuild\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
