import { BackLink } from "../components/back-link";

export default function CharacterPage() {
  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-10">
      <BackLink href="/characters">角色库</BackLink>
    </div>
  );
}
