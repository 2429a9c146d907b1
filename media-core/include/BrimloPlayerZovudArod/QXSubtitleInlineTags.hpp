// Inline HTML-like subtitle tags to ASS override tags: literal braces are
// escaped so they survive libass, <i>, <b>, <u> and their closing forms (any
// case) become {\i1} {\i0} {\b1} {\b0} {\u1} {\u0}, and any other tag of 1 to
// 64 characters (font tags and the like) is removed; a longer one stays as
// text. Text without "<" keeps its tags as they are.
//
// Threads: any thread; pure.
#pragma once

#include <string>
#include <string_view>

std::string QXSubtitleInlineTagsToASS(std::string_view text);
