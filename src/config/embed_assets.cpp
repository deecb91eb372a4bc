// Build-time tool: compresses the embedded pages with brotli and writes them out as a C++ source file.
//   tandrel_embed_assets OUTPUT.cpp /key=FILE...

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tandrel_embed_assets OUTPUT.cpp /key=FILE...\n", stderr);
        return 2;
    }
    std::ostringstream out;
    out << "// Generated at build time from the folder ui/; do not edit.\n"
        << "#include \"config/embedded_assets.hpp\"\n\nnamespace tandrel::config {\nnamespace {\n";
    std::ostringstream table;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos || arg.empty() || arg[0] != '/') {
            std::fprintf(stderr, "bad asset argument %s\n", arg.c_str());
            return 2;
        }
        std::string key = arg.substr(0, eq);
        std::string path = arg.substr(eq + 1);
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "could not read %s\n", path.c_str());
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()), &packed_size, packed.data())) {
            std::fprintf(stderr, "could not compress %s\n", path.c_str());
            return 1;
        }
        out << "const unsigned char asset" << i << "[] = {";
        for (std::size_t b = 0; b < packed_size; ++b) {
            if (b % 24 == 0) out << "\n    ";
            out << static_cast<unsigned>(packed[b]) << ",";
        }
        out << "\n};\n";
        table << "        {\"" << key << "\", {asset" << i << ", sizeof asset" << i << "}, " << bytes.size() << "},\n";
    }
    out << "}  // namespace\n\nstd::vector<shell::EmbeddedAsset> embedded_assets() {\n    return {\n"
        << table.str() << "    };\n}\n\n}  // namespace tandrel::config\n";
    std::ofstream target(argv[1], std::ios::binary | std::ios::trunc);
    target << out.str();
    return target ? 0 : 1;
}
