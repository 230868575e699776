/* Added to the linker's own script for the installer image. */

/* The entry (installer/entry.cpp), its text and the recorded image size,
   at the start of the first executable segment, after the C library's
   .init: in the first pages of the file, which a cut download still holds
   (only the headers and the relocations come before them). */
SECTIONS
{
  .qn_entry : { KEEP (*(.qn_entry)) *(.qn_entry.text) }
  .qn_image_size : { KEEP (*(.qn_image_size)) }
}
INSERT AFTER .init;

/* The file part of the data segment ends at a page boundary. The kernel
   clears the rest of the page in which a segment's file part ends, for
   the zero-filled part (.bss); that page must be in the file then, and
   execve of a file cut before it fails with SIGSEGV, before any code of
   the image could report the cut. With the boundary aligned nothing is
   cleared, and the zero-filled part is mapped from no file. */
SECTIONS
{
  .qn_data_end : { BYTE (0); . = ALIGN (CONSTANT (MAXPAGESIZE)); }
}
INSERT BEFORE .bss;
