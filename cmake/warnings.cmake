# Every target links vellum_options: language level, warnings, sanitizers.
add_library(vellum_options INTERFACE)
target_compile_features(vellum_options INTERFACE cxx_std_20)
target_compile_options(vellum_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(VELLUM_WERROR)
  target_compile_options(vellum_options INTERFACE -Werror)
endif()
target_compile_definitions(vellum_options INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
