import type { SelectOption } from "../components/ui/select";
import type { StyleOut } from "./commands";

// The options of every style picker: "不绑定" (the empty value) first, then
// the styles in list order, the built-in ones marked "预设".
export function styleOptions(styles: readonly Pick<StyleOut, "id" | "name" | "type">[]): SelectOption[] {
  return [
    { value: "", label: "不绑定" },
    ...styles.map((style) => ({
      value: style.id,
      label: style.name,
      hint: style.type === "system" ? "预设" : undefined,
    })),
  ];
}

// A picker's empty value stands for no style, which the core takes as null.
export function styleIdOrNull(value: string): string | null {
  return value === "" ? null : value;
}
