// "2024-05-01T08:00:00Z" -> "3 分钟前" and so on; older than 30 days, the date.
export function relativeTime(updatedAt: string, now: Date = new Date()): string {
  const then = new Date(updatedAt);
  const minutes = Math.floor((now.getTime() - then.getTime()) / 60000);
  if (!(minutes >= 1)) return "刚刚";
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days} 天前`;
  return then.toLocaleDateString();
}
