# FFmpeg for Windows from a prefix built by scripts/windows/build-ffmpeg.sh (or any FFmpeg
# build with the same layout: include/, lib/*.def, bin/*.dll). The imports are delay-loaded:
# the plug-in loads the DLLs itself from its own folder before the first call.
set(VANDRY_FFMPEG_ROOT "" CACHE PATH "FFmpeg built for Windows")
if(NOT EXISTS "${VANDRY_FFMPEG_ROOT}/include/libavformat/avformat.h")
    message(FATAL_ERROR "VANDRY_FFMPEG_ROOT must name an FFmpeg build for Windows")
endif()
add_library(vandry_ffmpeg INTERFACE)
target_include_directories(vandry_ffmpeg INTERFACE ${VANDRY_FFMPEG_ROOT}/include)
set(vandry_ffmpeg_libs avformat avcodec avutil)
if(MSVC)
    # Untested here: MSVC's delay loading takes the plain import libraries and a linker flag.
    foreach(lib IN LISTS vandry_ffmpeg_libs)
        file(GLOB dll RELATIVE ${VANDRY_FFMPEG_ROOT}/bin ${VANDRY_FFMPEG_ROOT}/bin/${lib}-*.dll)
        target_link_libraries(vandry_ffmpeg INTERFACE ${VANDRY_FFMPEG_ROOT}/bin/${lib}.lib)
        target_link_options(vandry_ffmpeg INTERFACE /DELAYLOAD:${dll})
    endforeach()
    target_link_libraries(vandry_ffmpeg INTERFACE delayimp)
else()
    foreach(lib IN LISTS vandry_ffmpeg_libs)
        target_link_libraries(vandry_ffmpeg INTERFACE ${VANDRY_FFMPEG_ROOT}/lib/lib${lib}.delay.a)
    endforeach()
endif()
# The DLLs that ship beside the plug-in.
file(GLOB VANDRY_FFMPEG_DLLS ${VANDRY_FFMPEG_ROOT}/bin/*.dll)
