// Where the system has no stb library to link, its image reading and writing
// are compiled here, once. File names are taken in UTF-8, as the tool names
// files, and opened through their UTF-16 form.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WINDOWS_UTF8
#define STBIW_WINDOWS_UTF8
#include <stb_image.h>
#include <stb_image_write.h>
