// Names and colours of people shown as avatars without a picture.

/** "Ana María de la Cruz" → "AC", "ananda" → "AN", "" → "?". */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
  const first = Array.from(words[0])[0];
  const last = Array.from(words[words.length - 1])[0];
  return (first + last).toUpperCase();
}

const MEMBER_COLOURS = ["#FF7AB6", "#7C9CFF", "#52CFA6", "#FFB454", "#C792EA", "#FF8A65"];
const RECENT_COLOURS = MEMBER_COLOURS.slice(0, 5);

/** A stable colour per member id: a 32-bit rolling hash of the UTF-16 code units. */
export function memberColour(nsid: string): string {
  let h = 0;
  for (let i = 0; i < nsid.length; i++) h = (h * 31 + nsid.charCodeAt(i)) % 4294967296;
  return MEMBER_COLOURS[h % MEMBER_COLOURS.length];
}

/** Colour of an entry of the recent-people menu, by its position. */
export function recentColour(position: number): string {
  return RECENT_COLOURS[position % RECENT_COLOURS.length];
}

/** The name a person is shown by: the fuller name when there is one. */
export function displayName(full: string | undefined | null, username: string | undefined | null): string {
  return full ? full : username ?? "";
}
