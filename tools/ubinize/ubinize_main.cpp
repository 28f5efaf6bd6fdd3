/*
 * Drives a ubinize run: the options give the geometry, the INI file gives one volume per section,
 * and the image goes to the output descriptor. Volume contents are written first, in section
 * order, starting two eraseblocks into the output, while each volume's record is added to an
 * in-memory table. Only after every section is in does the layout volume fill the two eraseblocks
 * left at the start. Each failure unwinds, already reported, as UbiFailure to ubinize_main, which
 * turns it and any other exception into -1.
 */
#include "ubinize/ubinize.h"

#include "common/tool_files.h"
#include "common/tool_options.h"
#include "ubinize/iniparser.h"
#include "ubinize/libubigen.h"
#include "ubinize/ubi_messages.h"
#include "ubinize/ubinize_options.h"
#include "ubinize/ubinize_sections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <vector>

namespace {

void print_geometry(const UbinizeArgs& args, const UbigenInfo& ui)
{
    ubi_message(UBINIZE, "LEB size:                  %d", ui.leb_size);
    ubi_message(UBINIZE, "PEB size:                  %d", ui.peb_size);
    ubi_message(UBINIZE, "min. I/O size:             %d", ui.min_io_size);
    ubi_message(UBINIZE, "sub-page size:             %d", args.subpage_size);
    ubi_message(UBINIZE, "VID offset:                %d", ui.vid_hdr_offs);
    ubi_message(UBINIZE, "data offset:               %d", ui.data_offs);
    ubi_message(UBINIZE, "UBI image sequence number: %u", ui.image_seq);
}

// A descriptor that cannot be opened gets the parser's own message first; both cases then end in
// the same failure.
IniDictionary load_ini(const char* f_in)
{
    IniDictionary ini;
    UniqueFile stream = open_fd_stream(f_in, "r");
    if (!stream)
        fprintf(stderr, "iniparser: cannot open %s\n", f_in);
    if (!stream || !ini.load(stream.get(), f_in))
        ubi_fail("cannot load the input ini file \"%s\"", f_in);
    return ini;
}

// Earlier sections must not repeat the id or name; one autoresize volume at most.
void check_against(const std::vector<UbigenVolInfo>& earlier, const UbigenVolInfo& vi,
                   const std::string& section)
{
    // Only volumes already added are compared, so a section that read_section skipped takes no
    // part.
    for (const UbigenVolInfo& other : earlier) {
        if (other.id == vi.id)
            ubi_fail("volume IDs must be unique, but ID %d in section \"%s\" is not", vi.id,
                     section.c_str());
        if (other.name == vi.name)
            ubi_fail("volume name must be unique, but name \"%s\" in section \"%s\" is not",
                     vi.name.c_str(), section.c_str());
        // Fails when both this volume and an earlier one carry the auto-resize flag.
        if ((other.flags & vi.flags & UBI_VTBL_AUTORESIZE_FLG) != 0)
            ubi_fail("only one volume is allowed to have auto-resize flag");
    }
    if ((vi.flags & UBI_VTBL_SKIP_CRC_CHECK_FLG) && vi.type != UBI_VID_STATIC)
        ubi_fail("skip-check is only valid for static volumes");
}

// The volume is written at the output's current position, directly after the previous section's
// eraseblocks.
void write_section_volume(const UbinizeArgs& args, const UbigenInfo& ui,
                          const UbinizeSection& section, const std::string& name)
{
    UniqueFd in = dup_fd_text(section.image.c_str());
    if (!in.valid())
        ubi_sys_fail("cannot open \"%s\"", section.image.c_str());
    if (args.verbose)
        ubi_message(UBINIZE, "writing volume %d", section.vi.id);
    if (!ubigen_write_volume(ui, section.vi, args.ec, section.image_size, in.get(),
                             args.out_fd.get()))
        ubi_fail("cannot write volume for section \"%s\"", name.c_str());
}

int run(int argc, char** argv)
{
    UbinizeArgs args;
    OptionsResult parsed = parse_ubinize_options(argc, argv, args);
    if (parsed != OptionsResult::run)
        return parsed == OptionsResult::done ? 0 : -1;

    UbigenInfo ui;
    ubigen_info_init(ui, args.peb_size, args.min_io_size, args.subpage_size, args.vid_hdr_offs,
                     args.ubi_ver, args.image_seq);
    // Fewer than one record means the LEB is under 172 bytes, too small even for one volume table
    // record.
    if (ui.max_volumes < 1)
        ubi_fail("physical eraseblock size %d is too small for the UBI headers", args.peb_size);
    if (args.verbose)
        print_geometry(args, ui);

    std::vector<uint8_t> vtbl = ubigen_create_empty_vtbl(ui);
    IniDictionary ini = load_ini(args.f_in);
    int sections = ini.section_count();
    if (sections == 0)
        ubi_fail("no sections found the ini-file \"%s\"", args.f_in);
    // Each section is one volume, so more sections than table records cannot fit; two lines are
    // printed, hence the throw instead of ubi_fail.
    if (sections > ui.max_volumes) {
        ubi_error(UBINIZE, "too many sections (%d) in the ini-file \"%s\"", sections, args.f_in);
        ubi_message(UBINIZE, "each section corresponds to an UBI volume, maximum count of volumes is %d",
                    ui.max_volumes);
        throw UbiFailure();
    }

    // Nothing of an earlier content may follow the image.
    struct stat status;
    // Only a non-empty regular file is truncated, and its result is ignored; other kinds of output
    // are left as they are.
    if (fstat(args.out_fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        (void)!ftruncate(args.out_fd.get(), 0);
    // PEBs 0 and 1 are skipped here and filled by the layout volume at the end, once the table is
    // complete.
    off_t start = static_cast<off_t>(ui.peb_size) * 2;
    if (lseek(args.out_fd.get(), start, SEEK_SET) != start)
        ubi_sys_fail("cannot seek file \"%s\"", args.f_out);

    std::vector<UbigenVolInfo> volumes;
    for (int i = 0; i < sections; ++i) {
        const std::string& name = ini.section_name(i);
        UbinizeSection section;
        if (!read_section(ini, ui, name, args.verbose, section))
            continue;
        // Checked before the record goes in, so a clash stops the run before this section changes
        // the table or the output.
        check_against(volumes, section.vi, name);
        if (args.verbose)
            ubi_message(UBINIZE, "adding volume %d", section.vi.id);
        if (!ubigen_add_volume(ui, section.vi, vtbl))
            ubi_fail("cannot add volume for section \"%s\"", name.c_str());
        // A section without an image gets a table record but no eraseblocks.
        if (!section.image.empty())
            write_section_volume(args, ui, section, name);
        volumes.push_back(section.vi);
    }

    if (args.verbose)
        ubi_message(UBINIZE, "writing layout volume");
    if (!ubigen_write_layout_vol(ui, 0, 1, args.ec, args.ec, vtbl, args.out_fd.get()))
        ubi_fail("cannot write layout volume");
    if (args.verbose)
        ubi_message(UBINIZE, "done");
    return 0;
}

}  // namespace

int ubinize_main(int argc, char** argv)
{
    ToolRun tool(argc, argv);
    try {
        return run(tool.argc(), tool.argv());
    } catch (const UbiFailure&) {
        return -1;
    } catch (const std::bad_alloc&) {
        ubi_error(UBINIZE, "cannot allocate memory");
        return -1;
    } catch (...) {
        return -1;
    }
}
